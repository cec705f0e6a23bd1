// pellanor: matches the keypoints of every pair of listed images and writes
// the matches to one file.

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "input_files.h"
#include "match_file.h"
#include "ostrel/math3d.h"
#include "pellanor.h"

using std::cerr;
using std::cout;
using std::endl;

// Console progress: one percentage line per update.
class progress_cout : public ostrel::progress {
public:
    void reset() override { cur = 0; }
    void set_min(int v) override { minv = v; }
    void set_max(int v) override { maxv = v; }
    // set_min and set_max must have run first, since the percentage divides by the difference of
    // the bounds, both 0 at the start. With bounds 0 and 45, update(9) prints 20%; anything past
    // the maximum prints 100%.
    void update(int v) override {
        double p = (v - minv) * 100.0 / (maxv - minv);
        if (p > 100) p = 100;
        cout << p << "%" << endl;
    }

private:
    int minv = 0;
    int maxv = 0;
    int cur = 0;
};

namespace {

void print_usage() {
    cout << "\n----------------\nPellanor v0.51\n----------------\n\n"
         << "Usage:\n\nPellanor "
         << "<images.txt> "
         << "<matches.txt> "
         << "<max_n_groups> "
         << "<min_group_size> "
         << "<n_neighs> "
         << "<quality_thresh> "
         << "<payoff_lambda> "
         << "<avg_payoff_thresh> "
         << "<max_dyn_iters> "
         << "<dyn_toll> "
         << "<filter_matches> <f> <cx> <cy> "
         << "<max_epi_dist>" << endl;
}

// Reads every key file; on the first bad one reports it and returns false.
bool read_all_key_files(const std::vector<std::string>& fnames, std::vector<feature_set>& feat_sets) {
    std::size_t sized = fnames.size();  // first file with keypoints: it fixes the descriptor length
    for (std::size_t i = 0; i < fnames.size(); ++i) {
        cout << fnames[i] << "... " << std::flush;
        std::string error;
        if (!read_key_file(fnames[i], feat_sets[i], error)) {
            cout << endl;
            cerr << "[ERROR] " << error << endl;
            return false;
        }
        cout << "[" << feat_sets[i].size() << "]" << endl;

        // An empty set has no front() to take a length from, so it neither sets nor breaks the
        // common length.
        if (feat_sets[i].empty()) continue;
        // sized still equal to the file count means that no earlier file had keypoints. If files 0
        // and 1 are empty and file 2 is not, sized becomes 2 and later files are compared with
        // file 2.
        if (sized == fnames.size()) {
            sized = i;
            continue;
        }
        const std::size_t expected = feat_sets[sized].front().descr.size();
        const std::size_t found = feat_sets[i].front().descr.size();
        if (found != expected) {
            cerr << "[ERROR] " << fnames[i] << ": descriptor length " << found << " differs from length "
                 << expected << " of " << fnames[sized] << endl;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Fifteen arguments after the program name are required, so f, cx, cy and max_epi_dist must be
    // given even when the filter is off.
    if (argc != 16) {
        print_usage();
        return 0;
    }
    cout << endl;

    const std::string listname = argv[1];
    if (!file_exists(listname)) {
        cerr << "ERROR: Cannot open " << listname << endl;
        return 1;
    }
    const std::vector<std::string> fnames = read_image_list(listname, cerr);
    const int n_images = static_cast<int>(fnames.size());
    cout << "Reading keypoints for " << n_images << " images..." << endl << endl;

    // Sized up front because read_all_key_files fills feat_sets[i] by position in the list.
    std::vector<feature_set> feat_sets(n_images);
    if (!read_all_key_files(fnames, feat_sets)) return 1;

    // atoi turns text that is no number into 0, which the three checks below reject for the
    // settings they cover.
    const int max_n_groups = std::atoi(argv[3]);
    const int min_group_size = std::atoi(argv[4]);
    const int n_neighs = std::atoi(argv[5]);
    const double quality_thresh = std::atof(argv[6]);
    const double payoff_lambda = std::atof(argv[7]);
    const double avg_payoff_thresh = std::atof(argv[8]);
    const int max_dyn_iters = std::atoi(argv[9]);
    const int dyn_toll = std::atoi(argv[10]);
    if (max_n_groups <= 0) {
        cerr << "[ERROR] At least 1 match group must be specified" << endl;
        return 1;
    }
    if (min_group_size <= 2) {
        cerr << "[ERROR] The minimum group size admitted is 3" << endl;
        return 1;
    }
    if (n_neighs <= 0) {
        cerr << "[ERROR] The minimum number of neighbors per feature is 1" << endl;
        return 1;
    }

    // A nonzero whole number switches the filter on; a word such as "yes" becomes 0 and leaves it
    // off.
    const bool filter_matches = std::atoi(argv[11]) != 0;
    const double filter_epi_dist = std::atof(argv[15]);
    ostrel::matrix3x3<double> K;

    cout << endl << "Matching..." << endl << endl;
    cout << "\tmax_n_groups: " << max_n_groups << endl;
    cout << "\tmin_group_size: " << min_group_size << endl;
    cout << "\tn_neighs: " << n_neighs << endl;
    cout << "\tquality_thresh: " << quality_thresh << endl;
    cout << "\tpayoff_lambda: " << payoff_lambda << endl;
    cout << "\tavg_payoff_thresh: " << avg_payoff_thresh << endl;
    cout << "\tmax_dyn_iters: " << max_dyn_iters << endl;
    cout << "\tdyn_toll: " << dyn_toll << endl;
    cout << "\tepipolar filter: " << (filter_matches ? "yes" : "no") << endl;
    if (filter_matches) {
        ostrel::set_identity(K, 1.0);
        // The one f goes on both diagonal places, with cx and cy in the last column: 800, 320 and
        // 240 give the rows 800 0 320, 0 800 240 and 0 0 1.
        K.r11 = std::atof(argv[12]);
        K.r00 = K.r11;
        K.r02 = std::atof(argv[13]);
        K.r12 = std::atof(argv[14]);
        cout << "\tf: " << K.r00 << ", cx: " << K.r02 << ", cy: " << K.r12 << endl;
        cout << "\tmax_epi_dist: " << filter_epi_dist << endl;
        cout << endl;
    } else {
        cout << endl;
    }

    pellanor matcher;
    matcher.set_method(pellanor::AGT);
    if (filter_matches) {
        double K_ar[9];
        for (int k = 0; k < 9; ++k) K_ar[k] = K.data()[k];
        matcher.set_K_calib(K_ar);
        matcher.set_filter(pellanor::StratifiedEpipolarFilter);
        matcher.set_filter_max_epi_dist(filter_epi_dist);
    }
    matcher.set_max_n_groups(max_n_groups);
    matcher.set_min_group_size(min_group_size);
    matcher.set_neighbors(n_neighs);
    matcher.set_quality_thresh_affine(quality_thresh);
    matcher.set_payoff_lambda_affine(payoff_lambda);
    matcher.set_avg_payoff_thresh(avg_payoff_thresh);
    matcher.set_dyn_max_iters(max_dyn_iters);
    // The argument is a negative power of ten: 5 passes 0.00001 to set_dyn_toll, and a larger
    // argument passes a smaller value.
    matcher.set_dyn_toll(std::pow(10.0, -static_cast<double>(dyn_toll)));

    progress_cout prog;
    // The matcher is given the address of feat_sets, so keep the vector alive and in place until
    // match has returned.
    cout << matcher.load_feat_sets(&feat_sets) << " feature sets loaded" << endl;

    std::vector<match_group> all_matches;
    const bool ret = matcher.match(all_matches, &prog, true);
    cout << "done." << endl;
    // A failed match ends the run before save_matches, so a match file from an earlier run stays
    // as it was.
    if (!ret) return 1;

    const std::string out_name = argv[2];
    // n_images has to be the count the groups were made for, as a group is found by its pair's
    // position: 4 images mean 6 groups, and pair (1, 2) is group 3. save_matches reports its own
    // failure to cerr, so only the exit code is left to set.
    if (!save_matches(out_name, n_images, all_matches, cerr)) return 1;
    cout << "Matches saved to " << out_name << endl;
    return 0;
}
