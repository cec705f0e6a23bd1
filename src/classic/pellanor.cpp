/*
 * Runs the matcher over the image pairs of the loaded feature sets, one after another, and
 * collects one result entry per pair. Both loops start in begin_pair_loop, which refuses fewer
 * than two sets, then build a context per pair and hand it to the matching functions. The contexts
 * share one random source and carried_, so a pair's result can depend on the pairs before it. The
 * stage methods further down fill in the object's settings and forward to free functions.
 */
#include "classic/pellanor.h"

#include <algorithm>

#include "matcher/group_removal.h"
#include "ostrel/exceptions.h"
#include "matcher/pellanor_candidates.h"

namespace {

// Printed by begin_pair_loop, so match and match_grouped stop on the same line.
const char* const too_few_sets_message =
    "[ERROR] pellanor::match(): At least two sets of features are required for feature matching.";

// Calibration used by match_grouped for the group-level method.
const double grouped_K_calib[9] = {3310.4, 0, 316.73, 0, 3325.5, 200.55, 0, 0, 1};

// Writes into the caller's features, since load_feat_sets keeps a pointer and not a copy.
void clear_track_ids(std::vector<feature_set>& sets) {
    for (feature_set& set : sets)
        for (feature& f : set) f.track_id = boost::none;
}

// The range has one step more than there are pairs: for 3 pairs it is 0 to 4, the pairs report 1
// to 3 and the update after the loop reports 4. A null progress is allowed and skips the
// reporting.
void start_progress(ostrel::progress* progress, std::size_t n_pairs) {
    if (!progress) return;
    progress->set_min(0);
    progress->set_max(static_cast<int>(n_pairs) + 1);
    progress->reset();
}

}  // namespace

// The sets stay the caller's and must outlive their use here. On null it throws before the
// assignment, so sets loaded earlier stay in place.
int pellanor::load_feat_sets(std::vector<feature_set>* featsets) {
    if (featsets == nullptr) throw ostrel::null_pointer("pellanor::load_feat_sets(): No feature sets");
    feat_sets = featsets;
    return static_cast<int>(feat_sets->size());
}

// K must point to nine values in row order, with cx at index 2 and cy at index 5.
void pellanor::set_K_calib(const double* K) {
    std::copy(K, K + 9, options_.K_calib);
}

// The order of the two images does not matter: (3, 1) and (1, 3) give the same index. Equal,
// negative or too large numbers give -1, as does any call before sets are loaded, because n is
// then 0.
int pellanor::get_pair_index(int left, int right) const {
    const int n = feat_sets ? static_cast<int>(feat_sets->size()) : 0;
    if (left == right || left >= n || right >= n) return -1;
    const int l = std::min(left, right);
    const int r = std::max(left, right);
    // The first test has no lower bound; checking the smaller number here covers both.
    if (l < 0) return -1;
    return static_cast<int>(pair_index(n, l, r));
}

int pellanor::begin_pair_loop(ostrel::progress* progress) {
    const int n = feat_sets ? static_cast<int>(feat_sets->size()) : 0;
    if (n < 2) {
        err() << too_few_sets_message << std::endl;
        return n;
    }
    // Reached only with two or more sets, so a refused run leaves track ids and progress
    // untouched. carried_ is not reset here: a second run starts from what the last one left.
    n_tracks = 0;
    clear_track_ids(*feat_sets);
    start_progress(progress, pair_count(n));
    return n;
}

pair_context pellanor::context(int img_from, int img_to, const double* K1, const double* K2) {
    return pair_context{options_, image_pair{img_from, img_to}, K1, K2, *rng_, *sink_, carried_, nullptr};
}

bool pellanor::match(std::vector<match_group>& all_matches, ostrel::progress* progress, bool peel_off) {
    const int n = begin_pair_loop(progress);
    if (n < 2) return false;
    // Cleared only after the size check, so a false return leaves the caller's matches as they
    // were.
    all_matches.clear();

    for_each_pair(n, [&](image_pair p, std::size_t index) {
        const pair_context ctx = context(p.i, p.j, options_.K_calib, options_.K_calib);
        pair_result result = match_image_pair(ctx, (*feat_sets)[p.i], (*feat_sets)[p.j], peel_off);
        // One entry is added for each pair visited, so positions in all_matches follow the
        // visiting order.
        all_matches.push_back(std::move(result.matches));
        if (progress) progress->update(static_cast<int>(index) + 1);
        out() << "[" << p.i << "," << p.j << "] " << result.n_matches << " matches in " << result.n_groups
              << " groups\n"
              << std::endl;
    });
    if (progress) progress->update(static_cast<int>(pair_count(n)) + 1);
    return true;
}

bool pellanor::match_grouped(std::vector<std::vector<match_group>>& all_matches, ostrel::progress* progress,
                             bool peel_off) {
    const int n = begin_pair_loop(progress);
    if (n < 2) return false;
    all_matches.clear();

    for_each_pair(n, [&](image_pair p, std::size_t index) {
        const pair_context ctx = context(p.i, p.j, grouped_K_calib, grouped_K_calib);
        const feature_set& from = (*feat_sets)[p.i];
        const feature_set& to = (*feat_sets)[p.j];
        // peel_off reaches extract_groups only; the CPGT branch takes no such argument.
        group_extraction grouped = options_.method == CPGT ? play_group_game(ctx, from, to)
                                                           : extract_groups(ctx, from, to, peel_off);
        // Counted before the move on the next line, because a moved-from vector no longer has a
        // dependable size.
        const int n_groups = static_cast<int>(grouped.groups.size());
        all_matches.push_back(std::move(grouped.groups));
        if (progress) progress->update(static_cast<int>(index) + 1);
        out() << "[" << p.i << "," << p.j << "] " << grouped.n_matches << " matches in " << n_groups << " groups"
              << std::endl;
    });
    if (progress) progress->update(static_cast<int>(pair_count(n)) + 1);
    return true;
}

// --- the stages under their classic names ------------------------------------------

void pellanor::get_nearest_features(const feature& f1, const std::vector<feature>& f2, std::vector<int>& neighs,
                                    int neighbors) {
    // Uses no setting of the object: the neighbour count is the caller's argument, not
    // options_.neighbors.
    nearest_features(f1, f2, neighs, neighbors);
}

std::size_t pellanor::create_strategies(const feature_set& feats_from, const feature_set& feats_to,
                                        std::vector<association>& associations, double alpha, double beta) const {
    return create_candidates(feats_from, feats_to, options_.neighbors, alpha, beta, associations, out());
}

double pellanor::get_compatibility(const association& a1, const association& a2, const std::vector<feature>& f1,
                                   const std::vector<feature>& f2) const {
    return affine_compatibility(a1, a2, f1, f2, options_.payoff_lambda_affine);
}

void pellanor::match_affine(const feature_set& feats_from, const feature_set& feats_to, int img_from, int img_to,
                            std::vector<match_group>& matches, int& n_total_matches, bool peel_off) {
    // Runs before the test for empty sets, so n_total_matches is written in every case, even when
    // matches is not.
    group_extraction grouped =
        extract_groups(context(img_from, img_to, options_.K_calib, options_.K_calib), feats_from, feats_to, peel_off);
    n_total_matches = grouped.n_matches;
    // An empty keypoint set leaves the caller's groups as they were.
    if (feats_from.empty() || feats_to.empty()) return;
    matches = std::move(grouped.groups);
}

void pellanor::deleteFeatureFromMatch(boost::shared_array<double> compMat, const std::vector<feature>& f1,
                                      const std::vector<feature>& f2, const std::vector<association>& associations,
                                      const std::vector<std::pair<int, int>>& final_strategies,
                                      int n_total_strategies, int start, std::vector<bool>& active_strategies,
                                      bool peel_off) {
    // The radius comes from carried_, the state that context() also hands to the pair functions.
    remove_group_neighbourhood(compMat.get(), n_total_strategies, f1, f2, associations, final_strategies, start,
                               active_strategies, peel_off, carried_.removal_radius);
}

void pellanor::match_cpgt(const feature_set& feats_from, const feature_set& feats_to, double* K1, double* K2,
                          int img_from, int img_to, std::vector<match_group>& matches, int& n_total_matches) {
    group_extraction grouped = play_group_game(context(img_from, img_to, K1, K2), feats_from, feats_to);
    // Replaces the caller's groups even when the result is empty, unlike match_affine.
    matches = std::move(grouped.groups);
    n_total_matches = grouped.n_matches;
}

int pellanor::stratified_filter(int i, int j, const std::vector<match_group>& match_groups, match_group& sel_matches,
                                int ransac_rounds, double max_epiline_dist) {
    const pair_context ctx = context(i, j, options_.K_calib, options_.K_calib);
    // The leading :: picks the free function; without it the name would find this method. at()
    // throws on an image number out of range, but feat_sets itself must already be loaded.
    filtered_matches filtered = ::stratified_filter(ctx, feat_sets->at(i), feat_sets->at(j), match_groups,
                                                    ransac_rounds, max_epiline_dist);
    // Appends, so whatever sel_matches held before stays in front.
    sel_matches.insert(sel_matches.end(), filtered.matches.begin(), filtered.matches.end());
    return filtered.n_inliers;
}
