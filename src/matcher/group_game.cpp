// Group-level consistency game: the extracted groups play a game whose payoffs
// say how well one essential matrix explains two groups together; the groups
// that keep a large share of the equilibrium are kept.
#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/shared_array.hpp>

#include "matcher/group_points.h"
#include "matcher/hires_timer.h"
#include "ostrel/iidyn.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"
#include "matcher/pair_matcher.h"
#include "matcher/pellanor_game.h"

namespace {

// exp(-lambda * mean epipolar residual) of the two groups merged, under the
// essential matrix sampled on them; 0 when sampling finds none.
double merged_groups_payoff(const pair_context& ctx, const feature_set& from, const feature_set& to,
                            const match_group& g1, const match_group& g2) {
    // Entry k of feats_i and entry k of feats_j are the two ends of one match, with g1's matches
    // first and g2's after them; the residual loop relies on this pairing.
    std::vector<feature> feats_i, feats_j;
    gather_group_points({&g1, &g2}, from, to, feats_i, feats_j);
    const int merged_size = static_cast<int>(feats_i.size());
    std::vector<bool> outliers(merged_size, false);
    double K1[9], K2[9];
    std::copy(ctx.K1, ctx.K1 + 9, K1);
    std::copy(ctx.K2, ctx.K2 + 9, K2);
    double E[9];
    const int inliers_ransac =
        estimate_essential_nister_ransac(K1, K2, feats_i, feats_j, E, 2.0, 50, outliers, 0.6, ctx.rng, ctx.sink);
    if (inliers_ransac == 0) return 0.0;

    double K1_inv[9];
    double K2_inv[9];
    double F[9];
    // The residuals take keypoint coordinates as they stand in the images, while E relates points
    // with the intrinsics removed, so the inverses of K1 and K2 turn it into F first.
    matrix_invert(3, K1, K1_inv, ctx.sink);
    matrix_invert(3, K2, K2_inv, ctx.sink);
    fundamental_from_essential(K1_inv, K2_inv, E, F);

    // Every merged match counts, inliers and outliers alike.
    double mean_resid = 0.0;
    for (int k = 0; k < merged_size; k++)
        mean_resid +=
            epipolar_residual(F, point3d(feats_i[k].x, feats_i[k].y, 1.0), point3d(feats_j[k].x, feats_j[k].y, 1.0));
    // Dividing by the match count keeps large and small merged groups comparable. With a lambda of
    // 0.5, residuals summing to 40 over 20 matches have a mean of 2 and give exp(-1), about 0.37;
    // a perfect fit gives 1.
    return std::exp(-ctx.options.payoff_lambda_projective * mean_resid / merged_size);
}

}  // namespace

// The extraction, the sampling for each pair of groups and the starting population take ctx.rng in
// turn, so reordering these steps or the pairs can change the result for the same seed.
group_extraction play_group_game(const pair_context& ctx, const feature_set& feats_from, const feature_set& feats_to) {
    std::ostream& out = ctx.sink.out();
    const matcher_options& opt = ctx.options;
    group_extraction result;

    const std::vector<match_group> match_groups = extract_groups(ctx, feats_from, feats_to, false).groups;
    const int n_groups = static_cast<int>(match_groups.size());
    const std::size_t ngng = static_cast<std::size_t>(n_groups) * static_cast<std::size_t>(n_groups);

    out << n_groups << " matched groups" << std::endl;
    out << "Filling payoff matrix..." << std::endl;

    boost::shared_array<double> payoff_matrix(new double[ngng]);
    // The loops below fill only pairs of different groups, so the diagonal stays zero and a group
    // earns nothing from itself: a lone group ends with an average payoff of 0 and fails a
    // positive threshold.
    std::fill(payoff_matrix.get(), payoff_matrix.get() + ngng, 0.0);
    for (int g1 = 0; g1 < n_groups - 1; g1++) {
        for (int g2 = g1 + 1; g2 < n_groups; g2++) {
            const double payoff = merged_groups_payoff(ctx, feats_from, feats_to, match_groups[g1], match_groups[g2]);
            payoff_matrix[g1 * n_groups + g2] = payoff;
            payoff_matrix[g2 * n_groups + g1] = payoff;
        }
    }

    const std::vector<double> perturbed = perturbed_uniform_population(n_groups, ctx.rng);
    boost::shared_array<double> population(new double[n_groups]);
    std::copy(perturbed.begin(), perturbed.end(), population.get());

    out << "Running dynamics..." << std::endl;
    HiresTimer timer;
    timer.start();
    // The dynamics work on population in place; the average payoff and the selection below read
    // the shares they leave there.
    const int iidyn_iters =
        ostrel::gt::iidyn(payoff_matrix.get(), population.get(), n_groups, opt.dyn_toll, opt.dyn_max_iters, "");
    const double elapsed = timer.elapsed();
    out << "iidyn: " << iidyn_iters << " iterations, " << "convergence time: " << elapsed << " sec." << std::endl;

    std::vector<double> AP(n_groups, 0.0);
    for (int z = 0; z < n_groups; z++)
        for (int zz = 0; zz < n_groups; zz++) AP[z] += payoff_matrix[z * n_groups + zz] * population[zz];
    const double avg_payoff = dot(AP, population.get());
    out << "final average payoff = " << avg_payoff << std::endl;

    if (avg_payoff < opt.avg_payoff_thresh) {
        out << "[" << ctx.images.i << "," << ctx.images.j << "] exit condition: average payoff below threshold ("
            << avg_payoff << " < " << opt.avg_payoff_thresh << ")" << std::endl;
        return result;
    }
    // Without groups there is no largest share to look up, and nothing to keep.
    if (n_groups == 0) return result;
    // The cut is relative to the largest share: shares of 0.5, 0.3 and 0.2 with a quality of 0.5
    // give a cut of 0.25 and keep the first two groups. Since the test is >=, a quality of 1 still
    // keeps the largest.
    const double population_thresh =
        *std::max_element(population.get(), population.get() + n_groups) * opt.quality_thresh_projective;
    for (int g = 0; g < n_groups; g++) {
        if (population[g] >= population_thresh) {
            result.groups.push_back(match_groups[g]);
            result.n_matches += static_cast<int>(match_groups[g].size());
        }
    }
    return result;
}
