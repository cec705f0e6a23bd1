/*
 * Runs pairwise feature matching over a caller-owned list of feature sets. After load_feat_sets
 * stores the pointer, match or match_grouped visits the pairs i < j in row order, hands each to
 * the method selected by the method member, and appends one entry per pair. match merges or
 * filters a pair's groups into a single list, while match_grouped keeps them apart. get_pair_index
 * turns two set numbers into the position of their entry in either result.
 */
#include "pellanor.h"

#include <algorithm>
#include <string>

#include "ostrel/exceptions.h"

namespace {

const char* const too_few_sets_message =
    "[ERROR] pellanor::match(): At least two sets of features are required for feature matching.";

// Calibration used by match_grouped for the group-level method.
const double grouped_K_calib[9] = {3310.4, 0, 316.73, 0, 3325.5, 200.55, 0, 0, 1};

}  // namespace

// Until load_feat_sets is called feat_sets is null, which the matching calls treat as zero sets.
// K_calib starts as the identity.
pellanor::pellanor()
    : feat_sets(nullptr),
      n_tracks(0),
      neighbors(5),
      quality_thresh_affine(0.7),
      quality_thresh_projective(0.7),
      payoff_lambda_affine(0.01),
      payoff_lambda_projective(0.01),
      max_n_groups(20),
      min_group_size(10),
      avg_payoff_thresh(0.6),
      dyn_toll(1e-13),
      dyn_max_iters(5000),
      radius(15.0),
      method(AGT),
      filter(NoFilter),
      K_calib{1, 0, 0, 0, 1, 0, 0, 0, 1},
      filter_max_epi_dist(3.0) {}

// Keeps the pointer and copies nothing, so the vector must outlive its use here; matching also
// writes to it by clearing track ids. Returns the number of sets.
int pellanor::load_feat_sets(std::vector<feature_set>* featsets) {
    if (featsets == nullptr) throw ostrel::null_pointer("pellanor::load_feat_sets(): No feature sets");
    feat_sets = featsets;
    return static_cast<int>(feat_sets->size());
}

void pellanor::set_K_calib(const double* K) {
    std::copy(K, K + 9, K_calib);
}

// Position of a pair in the upper triangle read row by row, in either argument order; -1 for equal
// or out-of-range numbers, or when no sets are loaded. With n = 4, pair (3, 1) gives l = 1, r = 3:
// row 0 holds 3 pairs, plus 3 - 1 - 1 = 1, so 4.
int pellanor::get_pair_index(int left, int right) const {
    const int n = feat_sets ? static_cast<int>(feat_sets->size()) : 0;
    if (left == right || left >= n || right >= n) return -1;
    const int l = std::min(left, right);
    const int r = std::max(left, right);
    if (l < 0) return -1;
    int index = 0;
    for (int i = 0; i < l; ++i) index += n - 1 - i;
    return index + (r - l - 1);
}

namespace {

void clear_track_ids(std::vector<feature_set>& sets) {
    for (feature_set& set : sets)
        for (feature& f : set) f.track_id = boost::none;
}

// The maximum is one above the pair count because the callers send a last update after the loops:
// 3 sets give 3 pairs, updates 1 to 3, then 4.
void start_progress(ostrel::progress* progress, int n_pairs) {
    if (!progress) return;
    progress->set_min(0);
    progress->set_max(n_pairs + 1);
    progress->reset();
}

}  // namespace

bool pellanor::match(std::vector<match_group>& all_matches, ostrel::progress* progress, bool peel_off) {
    const int n = feat_sets ? static_cast<int>(feat_sets->size()) : 0;
    // Returns before anything is cleared, so earlier results and track ids survive a refused call.
    if (n < 2) {
        out() << too_few_sets_message << std::endl;
        return false;
    }
    n_tracks = 0;
    all_matches.clear();
    clear_track_ids(*feat_sets);
    start_progress(progress, n * (n - 1) / 2);
    int p = 1;

    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            int n_matches = 0;
            int n_groups = 0;
            std::vector<match_group> match_groups;
            match_group matches_cur_pair;
            const feature_set& feats_i = (*feat_sets)[i];
            const feature_set& feats_j = (*feat_sets)[j];

            if (method == AGT) {
                match_affine(feats_i, feats_j, i, j, match_groups, n_matches, peel_off);
            } else if (method == CPGT) {
                match_cpgt(feats_i, feats_j, K_calib, K_calib, i, j, match_groups, n_matches);
            }

            if (filter == NoFilter) {
                for (const match_group& group : match_groups)
                    matches_cur_pair.insert(matches_cur_pair.end(), group.begin(), group.end());
                n_groups = static_cast<int>(match_groups.size());
            } else if (filter == StratifiedEpipolarFilter) {
                // The filter's return value replaces the matcher's count, and its output is
                // reported as one group.
                n_matches = stratified_filter(i, j, match_groups, matches_cur_pair, 50000, filter_max_epi_dist);
                n_groups = 1;
            }

            // Pushed even when empty, which keeps positions in step with get_pair_index.
            all_matches.push_back(std::move(matches_cur_pair));
            if (progress) progress->update(p++);
            out() << "[" << i << "," << j << "] " << n_matches << " matches in " << n_groups << " groups\n"
                  << std::endl;
        }
    }
    if (progress) progress->update(p);
    return true;
}

// Uses the fixed grouped_K_calib instead of K_calib and applies no filter, whatever the filter
// member says.
bool pellanor::match_grouped(std::vector<std::vector<match_group>>& all_matches, ostrel::progress* progress,
                             bool peel_off) {
    const int n = feat_sets ? static_cast<int>(feat_sets->size()) : 0;
    if (n < 2) {
        err() << too_few_sets_message << std::endl;
        return false;
    }
    n_tracks = 0;
    all_matches.clear();
    clear_track_ids(*feat_sets);
    start_progress(progress, n * (n - 1) / 2);
    int p = 1;

    double K[9];
    std::copy(grouped_K_calib, grouped_K_calib + 9, K);
    for (int i = 0; i < n - 1; ++i) {
        for (int j = i + 1; j < n; ++j) {
            int n_matches = 0;
            std::vector<match_group> match_groups;
            const feature_set& feats_i = (*feat_sets)[i];
            const feature_set& feats_j = (*feat_sets)[j];

            if (method == AGT) {
                match_affine(feats_i, feats_j, i, j, match_groups, n_matches, peel_off);
            } else if (method == CPGT) {
                match_cpgt(feats_i, feats_j, K, K, i, j, match_groups, n_matches);
            }
            // Counted before the move below, after which match_groups can no longer be relied on
            // for its size.
            const int n_groups = static_cast<int>(match_groups.size());

            all_matches.push_back(std::move(match_groups));
            if (progress) progress->update(p++);
            out() << "[" << i << "," << j << "] " << n_matches << " matches in " << n_groups << " groups"
                  << std::endl;
        }
    }
    if (progress) progress->update(p);
    return true;
}
