// Group-level consistency game (CPGT): the groups of the affine method play a
// game whose payoffs say how well one essential matrix explains two groups
// together; the groups that keep a large share of the equilibrium are kept.
#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/shared_array.hpp>

#include "ostrel/iidyn.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"
#include "pellanor.h"
#include "pellanor_game.h"

// Runs the affine game first, then lets its groups play against each other: two groups score high
// when a single essential matrix fitted to their pooled matches leaves small epipolar residuals.
// Groups with a large enough share of the equilibrium are copied to matches unchanged. K1 and K2
// are the 3 x 3 calibrations of the two images.
void pellanor::match_cpgt(const feature_set& feats_from, const feature_set& feats_to, double* K1, double* K2,
                          int img_from, int img_to, std::vector<match_group>& matches, int& n_total_matches) const {
    matches.clear();
    n_total_matches = 0;

    std::vector<match_group> match_groups;
    int affine_count = 0;
    // Passing false for peel_off fixes the removal radius at 0.5, so groups may lie close together
    // and only near-identical keypoints are withheld from later ones.
    match_affine(feats_from, feats_to, img_from, img_to, match_groups, affine_count, false);
    const int n_groups = static_cast<int>(match_groups.size());
    const std::size_t ngng = static_cast<std::size_t>(n_groups) * static_cast<std::size_t>(n_groups);

    out() << n_groups << " matched groups" << std::endl;
    out() << "Filling payoff matrix..." << std::endl;

    boost::shared_array<double> payoff_matrix(new double[ngng]);
    std::fill(payoff_matrix.get(), payoff_matrix.get() + ngng, 0.0);

    // Visits each unordered pair once and mirrors the result. The diagonal stays zero, so a group
    // earns nothing from itself, and a lone group has an average payoff of 0.
    for (int g1 = 0; g1 < n_groups - 1; g1++) {
        for (int g2 = g1 + 1; g2 < n_groups; g2++) {
            double payoff = 0.0;
            std::vector<feature> feats_i, feats_j;
            // Both groups are pooled before the fit, because the payoff asks whether one geometry
            // explains them together.
            for (const match_group* group : {&match_groups[g1], &match_groups[g2]}) {
                for (const feature_match_track& m : *group) {
                    feats_i.push_back(feats_from.at(m.first));
                    feats_j.push_back(feats_to.at(m.second));
                }
            }
            const int merged_size = static_cast<int>(feats_i.size());
            std::vector<bool> outliers(merged_size, false);
            double E[9];
            const int inliers_ransac =
                estimate_essential_nister_ransac(K1, K2, feats_i, feats_j, E, 2.0, 50, outliers, 0.6, rng());

            // Without inliers there is no usable E, so the payoff stays 0 and the two groups give
            // each other no support.
            if (inliers_ransac != 0) {
                double K1_inv[9];
                double K2_inv[9];
                double F[9];
                matrix_invert(3, K1, K1_inv);
                matrix_invert(3, K2, K2_inv);
                // The residuals are measured on pixel positions while E relates calibrated ones,
                // hence the conversion to a fundamental matrix.
                fundamental_from_essential(K1_inv, K2_inv, E, F);

                // Every merged match counts, inliers and outliers alike.
                double mean_resid = 0.0;
                for (int k = 0; k < merged_size; k++)
                    mean_resid += epipolar_residual(F, point3d(feats_i[k].x, feats_i[k].y, 1.0),
                                                    point3d(feats_j[k].x, feats_j[k].y, 1.0));
                // mean_resid is still a sum at this point and becomes a mean through the division.
                // With lambda 0.1 and a sum of 60 over 30 matches the payoff is exp(-0.2), about
                // 0.82. merged_size cannot be zero here, since inliers were found.
                payoff = std::exp(-payoff_lambda_projective * mean_resid / merged_size);
            }
            payoff_matrix[g1 * n_groups + g2] = payoff;
            payoff_matrix[g2 * n_groups + g1] = payoff;
        }
    }

    // Drawn after all the RANSAC fits, which use the same generator, so changing their number of
    // draws changes this start too.
    const std::vector<double> perturbed = perturbed_uniform_population(n_groups, rng());
    boost::shared_array<double> population(new double[n_groups]);
    std::copy(perturbed.begin(), perturbed.end(), population.get());

    out() << "Running dynamics..." << std::endl;
    HiresTimer timer;
    timer.start();
    const int iidyn_iters =
        ostrel::gt::iidyn(payoff_matrix.get(), population.get(), n_groups, dyn_toll, dyn_max_iters, "");
    const double elapsed = timer.elapsed();
    out() << "iidyn: " << iidyn_iters << " iterations, " << "convergence time: " << elapsed << " sec." << std::endl;

    std::vector<double> AP(n_groups, 0.0);
    for (int z = 0; z < n_groups; z++)
        for (int zz = 0; zz < n_groups; zz++) AP[z] += payoff_matrix[z * n_groups + zz] * population[zz];
    const double avg_payoff = dot(AP, population.get());
    out() << "final average payoff = " << avg_payoff << std::endl;

    // Below the threshold no group is returned, not even the strongest; matches was cleared on
    // entry and stays empty.
    if (avg_payoff >= avg_payoff_thresh) {
        // Without groups there is no largest share to look up, and nothing to keep.
        if (n_groups > 0) {
            // Shares of 0.5, 0.3 and 0.2 with a threshold of 0.5 give a cut of 0.25, which keeps
            // the first two groups. Because equality passes, the largest group survives any
            // threshold up to 1.
            const double population_thresh =
                *std::max_element(population.get(), population.get() + n_groups) * quality_thresh_projective;
            for (int g = 0; g < n_groups; g++) {
                if (population[g] >= population_thresh) {
                    matches.push_back(match_groups[g]);
                    n_total_matches += static_cast<int>(match_groups[g].size());
                }
            }
        }
    } else {
        out() << "[" << img_from << "," << img_to << "] exit condition: average payoff below threshold ("
              << avg_payoff << " < " << avg_payoff_thresh << ")" << std::endl;
    }
}
