// Stratified epipolar filter: one calibrated epipolar geometry for all groups
// of a pair, fitted by five-point sampling that draws its five correspondences
// from different groups, and the matches consistent with it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "matcher/group_points.h"
#include "ostrel/sfm/fivepoint_polynomial.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"
#include "matcher/pair_matcher.h"

namespace {

// Five groups for one sample: distinct ones when more than four can be drawn from.
void draw_groups(const std::vector<int>& drawable, ostrel::random_source& rng, std::vector<bool>& taken,
                 int* chosen) {
    const int n_drawable = static_cast<int>(drawable.size());
    if (n_drawable > 4) {
        taken.assign(n_drawable, false);
        for (int k = 0; k < 5;) {
            const int idx = rng.next() % n_drawable;
            if (taken[idx]) continue;
            taken[idx] = true;
            chosen[k++] = drawable[idx];
        }
    } else {
        for (int k = 0; k < 5; k++) chosen[k] = drawable[rng.next() % n_drawable];
    }
}

// The chance that one round draws five inliers of the best hypothesis, from
// each drawable group's inlier share w_g. Five distinct groups are drawn
// uniformly, then one match of each: the mean of w_a w_b w_c w_d w_e over all
// five-group subsets, e_5(w) / C(G, 5). With four groups or fewer the five
// groups are drawn with replacement: (mean w)^5. A group of outliers thus
// counts for what the draw gives it, not for its share of the matches.
}  // namespace

double stratified_all_inlier_chance(const std::vector<double>& shares) {
    const int G = static_cast<int>(shares.size());
    if (G == 0) return 0.0;
    if (G <= 4) {
        double mean = 0;
        for (double w : shares) mean += w;
        return std::pow(mean / G, 5);
    }
    // e[k] = e_k(w) / C(G, k) over the groups seen so far, updated as means
    // so that nothing overflows for many groups.
    double e[6] = {1, 0, 0, 0, 0, 0};
    for (int g = 0; g < G; ++g) {
        const double m = g + 1;  // groups seen after this one
        for (int k = std::min(5, g + 1); k >= 1; --k) e[k] = (e[k] * (m - k) + e[k - 1] * shares[g] * k) / m;
    }
    return e[5];
}

filtered_matches stratified_filter(const pair_context& ctx, const feature_set& set_i, const feature_set& set_j,
                                   const std::vector<match_group>& match_groups, int ransac_rounds,
                                   double max_epiline_dist) {
    std::ostream& out = ctx.sink.out();
    filtered_matches result;
    out << std::endl;

    const int ng = static_cast<int>(match_groups.size());
    std::vector<const match_group*> groups;
    for (const match_group& g : match_groups) groups.push_back(&g);
    std::vector<feature> feats_i, feats_j;
    gather_group_points(groups, set_i, set_j, feats_i, feats_j);
    const int n_matches = static_cast<int>(feats_i.size());

    out << n_matches << " match hypotheses in " << ng << " groups" << std::endl;
    out << "Filtering matches..." << std::endl;
    if (n_matches == 0) return result;

    double K1[9], K2[9];
    for (int m = 0; m < 9; m++) {
        K1[m] = ctx.K1[m];
        K2[m] = ctx.K2[m];
    }
    double K1_inv[9];
    double K2_inv[9];
    matrix_invert(3, K1, K1_inv, ctx.sink);
    matrix_invert(3, K2, K2_inv, ctx.sink);
    const double fx1 = K1[0], cx1 = K1[2], fy1 = K1[4], cy1 = K1[5];
    const double fx2 = K2[0], cx2 = K2[2], fy2 = K2[4], cy2 = K2[5];

    std::vector<point3d> retin_i(n_matches), retin_j(n_matches);
    for (int k = 0; k < n_matches; k++) {
        retin_i[k] = point3d(feats_i[k].x, feats_i[k].y, 1.0);
        retin_j[k] = point3d(feats_j[k].x, feats_j[k].y, 1.0);
    }

    best_essential best(0, n_matches);

    // A group without matches has nothing to draw from, so it takes no part in
    // the group draw; with every group non-empty the draws are the plain ones.
    // n_matches > 0 guarantees at least one drawable group.
    std::vector<int> drawable;
    for (int g = 0; g < ng; g++)
        if (!match_groups[g].empty()) drawable.push_back(g);

    int gsel[5];
    std::vector<bool> taken;
    std::vector<point3d> q1(5), q2(5);
    std::vector<matrix3x3<double>> Es;
    Es.reserve(10);
    std::vector<bool> hyp_outliers(n_matches);

    const matcher_options& opt = ctx.options;
    // Caps only: the refits end once one gains no inliers, the steps of a
    // refit once a step lowers the error by a relative 1e-10 or less.
    constexpr int max_refits = 10;
    constexpr int max_refit_steps = 20;
    const bool adaptive = opt.filter_confidence > 0;
    double rounds_wanted = ransac_rounds;
    std::vector<double> shares;  // per drawable group, of the best hypothesis
    for (int round = 0; round < ransac_rounds && round < rounds_wanted; round++) {
        draw_groups(drawable, ctx.rng, taken, gsel);
        for (int k = 0; k < 5; k++) {
            const match_group& grp = match_groups[gsel[k]];
            const feature_match_track& m = grp[ctx.rng.next() % grp.size()];
            const feature& f1 = set_i.at(m.first);
            const feature& f2 = set_j.at(m.second);
            q1[k] = point3d((f1.x - cx1) / fx1, (f1.y - cy1) / fy1, 1.0);
            q2[k] = point3d((f2.x - cx2) / fx2, (f2.y - cy2) / fy2, 1.0);
        }

        // A failed solve leaves Es empty; so does a sample without a real solution.
        Es.clear();
        const bool solved = opt.polynomial_fivepoint ? estimate_essentials_polynomial(q1, q2, Es)
                                                     : estimate_essentials_nister(q1, q2, Es, ctx.sink);
        if (!solved) continue;
        const int before = best.n_inliers;
        const double before_score = best.score;
        best.consider(Es, K1_inv, K2_inv, retin_i, retin_j, max_epiline_dist, hyp_outliers);
        if (opt.filter_refine && (best.n_inliers != before || best.score != before_score))
            refine_best_essential(best, K1_inv, K2_inv, retin_i, retin_j, max_epiline_dist, hyp_outliers, max_refits,
                                  max_refit_steps);
        if (adaptive && best.n_inliers != before) {
            // The points are gathered group after group, in the groups' order.
            shares.clear();
            std::size_t k = 0;
            for (int g = 0; g < ng; g++) {
                const std::size_t size = match_groups[g].size();
                if (size == 0) continue;
                std::size_t inliers = 0;
                for (std::size_t e = 0; e < size; ++e, ++k) inliers += !best.outliers[k];
                shares.push_back(static_cast<double>(inliers) / static_cast<double>(size));
            }
            const double clean = stratified_all_inlier_chance(shares);
            rounds_wanted = std::min<double>(
                ransac_rounds,
                std::max<double>(opt.filter_min_rounds, sampling_rounds_for_chance(opt.filter_confidence, clean)));
        }
    }

    if (best.n_inliers != 0) {
        for (int k = 0; k < n_matches; k++)
            if (!best.outliers[k]) result.matches.push_back(feature_match_track(feats_i[k].index, feats_j[k].index));
    }
    out << "done." << std::endl;
    result.n_inliers = best.n_inliers;
    return result;
}
