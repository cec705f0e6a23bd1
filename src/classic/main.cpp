// pellanor: matches the keypoints of every pair of listed images and writes
// the matches to one file.

#include <iostream>
#include <string>
#include <vector>

#include "io/input_files.h"
#include "io/match_file.h"
#include "classic/pellanor.h"
#include "classic/run_settings.h"

using std::cerr;
using std::cout;
using std::endl;

// Console progress: one percentage line per update.
class progress_cout : public ostrel::progress {
public:
    void reset() override { cur = 0; }
    void set_min(int v) override { minv = v; }
    void set_max(int v) override { maxv = v; }
    // Prints v's place in the range set beforehand: with bounds 0 and 40, a value of 10 prints
    // 25%. Values beyond the maximum are held at 100.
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
    // An index equal to the file count means that no file with keypoints has been met yet.
    std::size_t sized = fnames.size();  // first file with keypoints: it fixes the descriptor length
    for (std::size_t i = 0; i < fnames.size(); ++i) {
        // Flushed so that the name shows while its file is still being read.
        cout << fnames[i] << "... " << std::flush;
        std::string error;
        if (!read_key_file(fnames[i], feat_sets[i], error)) {
            cout << endl;
            cerr << "[ERROR] " << error << endl;
            return false;
        }
        cout << "[" << feat_sets[i].size() << "]" << endl;

        // A file without keypoints is accepted but has no descriptor to compare, and front() needs
        // a non-empty set. With files of 0, 500 and 300 keypoints, the second one sets the length
        // the third must match.
        if (feat_sets[i].empty()) continue;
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
    // argc also counts the program name, hence the extra one. This check must come before any use
    // of argv, since parse_run_settings gets the array without its count.
    if (argc != run_argument_count + 1) {
        print_usage();
        return 0;
    }
    cout << endl;

    const std::string listname = argv[1];
    std::vector<list_entry> entries;
    std::string error;
    if (!read_image_list(listname, entries, cerr, error)) {
        cerr << "[ERROR] " << error << endl;
        return 1;
    }
    std::vector<std::string> fnames;
    // Keeps the list's order, so index i means the same image in fnames and feat_sets.
    for (const list_entry& e : entries) fnames.push_back(e.key_path);
    const int n_images = static_cast<int>(fnames.size());
    cout << "Reading keypoints for " << n_images << " images..." << endl << endl;

    std::vector<feature_set> feat_sets(n_images);
    // Key files are read before the settings are checked, so a bad file is reported ahead of a bad
    // setting.
    if (!read_all_key_files(fnames, feat_sets)) return 1;

    const run_settings settings = parse_run_settings(argv);
    // An empty string means the settings were accepted.
    const std::string problem = check_run_settings(settings);
    if (!problem.empty()) {
        cerr << problem << endl;
        return 1;
    }

    cout << endl << "Matching..." << endl << endl;
    print_run_settings(cout, settings);

    pellanor matcher;
    configure_matcher(settings, matcher);

    progress_cout prog;
    // The sets are passed by address; declared before the matcher, they are destroyed after it.
    cout << matcher.load_feat_sets(&feat_sets) << " feature sets loaded" << endl;

    std::vector<match_group> all_matches;
    const bool ret = matcher.match(all_matches, &prog, true);
    // Printed whether or not matching succeeded; a failure shows in the exit code 1 and in no file
    // being saved.
    cout << "done." << endl;
    if (!ret) return 1;

    const std::string& out_name = settings.match_path;
    if (!save_matches(out_name, n_images, all_matches, cerr)) return 1;
    cout << "Matches saved to " << out_name << endl;
    return 0;
}
