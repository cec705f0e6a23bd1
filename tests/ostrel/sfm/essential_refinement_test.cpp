#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"
#include "two_view_scene.h"

using two_view_scene::lcg_source;

namespace {

const double kK[9] = {900, 0, 400, 0, 900, 300, 0, 0, 1};

// Pixel correspondences of a synthetic scene with a normal error of noise_px
// on each coordinate of both keypoints.
struct noisy_pair {
    two_view_scene::scene s;
    std::vector<point3d> px1, px2;
    double K_inv[9];

    noisy_pair(std::uint64_t seed, int n, double noise_px) {
        lcg_source rng(seed);
        s = two_view_scene::make_scene(rng, n);
        double K[9];
        std::copy(kK, kK + 9, K);
        matrix_invert(3, K, K_inv);
        for (int k = 0; k < n; ++k) {
            px1.push_back(point3d(900 * s.q1[k].x + 400 + noise_px * rng.gaussian(),
                                  900 * s.q1[k].y + 300 + noise_px * rng.gaussian(), 1));
            px2.push_back(point3d(900 * s.q2[k].x + 400 + noise_px * rng.gaussian(),
                                  900 * s.q2[k].y + 300 + noise_px * rng.gaussian(), 1));
        }
    }

    // The sum of squared symmetric epipolar distances under E.
    double cost(const double* E) {
        double F[9], E_copy[9];
        std::copy(E, E + 9, E_copy);
        fundamental_from_essential(K_inv, K_inv, E_copy, F);
        double sum = 0;
        for (std::size_t k = 0; k < px1.size(); ++k) {
            const double r = epipolar_residual(F, px1[k], px2[k]);
            sum += r * r;
        }
        return sum;
    }
};

ostrel::matrix3x3<double> times(const ostrel::matrix3x3<double>& A, const ostrel::matrix3x3<double>& B) {
    ostrel::matrix3x3<double> R;
    ostrel::mult_matrix_inplace(A, B, R);
    return R;
}

ostrel::matrix3x3<double> unit(const double* E) {
    double norm2 = 0;
    for (int m = 0; m < 9; ++m) norm2 += E[m] * E[m];
    ostrel::matrix3x3<double> U(E);
    for (int m = 0; m < 9; ++m) U.data()[m] /= std::sqrt(norm2);
    return U;
}

}  // namespace

// From a pose turned and a baseline tilted off the scene's, the refit reaches
// the least-squares fit: no worse than the true geometry on the noisy points,
// and next to it.
TEST(RefineEssential, ReachesTheLeastSquaresFit) {
    struct start_case {
        std::uint64_t seed;
        double turn, tilt;  // radians off the true rotation and baseline direction
    } cases[] = {{1, 0.0, 0.0}, {2, 0.01, 0.0}, {4, 0.0, 0.05}, {5, 0.02, 0.05}, {6, 0.03, 0.1}};
    for (const start_case& c : cases) {
        noisy_pair p(c.seed, 200, 0.5);
        const ostrel::matrix3x3<double> R = times(two_view_scene::rotation(point3d(0.3, -1, 0.5), c.turn), p.s.R);
        const ostrel::matrix3x3<double> tilt = two_view_scene::rotation(point3d(1, 0.2, -0.4), c.tilt);
        ostrel::matrix3x3<double> E_start;
        build_essential_matrix(R, two_view_scene::apply(tilt, p.s.t), E_start);

        const std::vector<bool> none(p.px1.size(), false);
        double E[9];
        ASSERT_TRUE(refine_essential(E_start.data(), p.K_inv, p.K_inv, p.px1, p.px2, none, 20, E)) << c.seed;
        EXPECT_LE(p.cost(E), p.cost(p.s.E.data()) * (1 + 1e-9)) << c.seed;
        EXPECT_LT(two_view_scene::distance_up_to_sign(unit(E), p.s.E), 0.01) << c.seed;
        // The fit stays an essential matrix: two equal singular values, one zero.
        double A[9], U[9], S[3], VT[9];
        std::copy(E, E + 9, A);
        ASSERT_TRUE(dgesvd_driver(3, 3, A, U, S, VT));
        EXPECT_NEAR(S[1] / S[0], 1.0, 1e-9) << c.seed;
        EXPECT_NEAR(S[2] / S[0], 0.0, 1e-9) << c.seed;
    }
}

// Only the points not flagged take part, and five or fewer leave nothing to fit.
TEST(RefineEssential, FitsTheInliersOnly) {
    noisy_pair p(2, 120, 0.5);
    std::vector<bool> flags(120, false);
    // Every fourth point moved far off its match: flagged, it does not pull.
    for (int k = 0; k < 120; k += 4) {
        p.px2[k].x += 80;
        flags[k] = true;
    }
    double E[9];
    ASSERT_TRUE(refine_essential(p.s.E.data(), p.K_inv, p.K_inv, p.px1, p.px2, flags, 20, E));
    EXPECT_LT(two_view_scene::distance_up_to_sign(unit(E), p.s.E), 0.01);

    std::vector<bool> five(120, true);
    for (int k = 0; k < 5; ++k) five[k] = false;
    double untouched[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(refine_essential(p.s.E.data(), p.K_inv, p.K_inv, p.px1, p.px2, five, 20, untouched));
    EXPECT_EQ(untouched[0], 7);
    const double zero[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(refine_essential(zero, p.K_inv, p.K_inv, p.px1, p.px2, flags, 20, untouched));
}

// A refit that gains inliers is taken and refitted again; the count never drops.
TEST(RefineEssential, BestHypothesisOnlyImproves) {
    noisy_pair p(5, 200, 1.0);
    const double thresh = 3.0;
    // A start a little off the scene: fewer inliers than the true geometry has.
    ostrel::matrix3x3<double> E_start;
    build_essential_matrix(times(two_view_scene::rotation(point3d(0, 1, 0), 0.004), p.s.R), p.s.t, E_start);
    best_essential best(0, p.px1.size());
    std::vector<bool> flags(p.px1.size());
    best.consider({E_start}, p.K_inv, p.K_inv, p.px1, p.px2, thresh, flags);
    const int start_inliers = best.n_inliers;
    best_essential truth(0, p.px1.size());
    truth.consider({p.s.E}, p.K_inv, p.K_inv, p.px1, p.px2, thresh, flags);
    ASSERT_LT(start_inliers, truth.n_inliers - truth.n_inliers / 100);

    EXPECT_GE(refine_best_essential(best, p.K_inv, p.K_inv, p.px1, p.px2, thresh, flags, 10, 20), 1);
    // The least-squares fit, not the count's maximum: within 1 % of the truth's count.
    EXPECT_GT(best.n_inliers, start_inliers);
    EXPECT_GE(best.n_inliers, truth.n_inliers - truth.n_inliers / 100);
    // Refitting the refit gains nothing more.
    const int refined = best.n_inliers;
    refine_best_essential(best, p.K_inv, p.K_inv, p.px1, p.px2, thresh, flags, 10, 20);
    EXPECT_EQ(best.n_inliers, refined);

    best_essential nothing(0, p.px1.size());
    EXPECT_EQ(refine_best_essential(nothing, p.K_inv, p.K_inv, p.px1, p.px2, thresh, flags, 10, 20), 0);
    EXPECT_FALSE(nothing.found);
}
