/*
 * Tests two-view geometry from index sampling and epipolar scoring up to the RANSAC estimate of an
 * essential matrix, along with the composition of E and F from a pose and the routing of error
 * messages. make_pixel_pairs() builds correspondences with known geometry and known outliers; the
 * estimator's flags are compared with that truth, and its matrix is scored again independently.
 * Random draws come from seeded or scripted sources, so each run repeats exactly. Outlier flags
 * are true for an outlier and false for an inlier. Several tests preset outputs to marker values
 * such as 7, to show whether a refused call wrote to them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <functional>
#include <iostream>
#include <limits>
#include <vector>

#include "ostrel/message_sink.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm_internal.h"
#include "ostrel/sfm/sfm.h"
#include "stream_capture.h"
#include "two_view_scene.h"

using two_view_scene::lcg_source;
using two_view_scene::scripted_source;

namespace {

// The score reported when there is no inlier to average over.
const double kBig = std::numeric_limits<double>::max();

// F = [(1,0,0)]x: epipolar lines are the rows, and the residual of a
// correspondence is |y1 - y2|.
const double kRowsF[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};

// Pixel correspondences of a synthetic scene seen by K; a share of them is
// replaced by outliers that lie far from their epipolar line.
struct pixel_pairs {
    double K[9];
    double F[9];  // true fundamental matrix, K^-T E K^-1
    // fi[k], fj[k] and is_outlier[k] belong to the same correspondence, so the three lists must
    // stay equally long and in the same order.
    std::vector<feature> fi, fj;
    std::vector<bool> is_outlier;
};

// Builds n correspondences with n * outlier_share of them, rounded down, as outliers. Noise goes
// into the second view alone; the first keeps its exact projection apart from the narrowing to
// float.
pixel_pairs make_pixel_pairs(lcg_source& rng, int n, double outlier_share, double noise_px) {
    const two_view_scene::scene s = two_view_scene::make_scene(rng, n);
    pixel_pairs p;
    const double K[9] = {900, 0, 400, 0, 900, 300, 0, 0, 1};
    std::copy(K, K + 9, p.K);
    double Kinv[9], KtE[9], E[9];
    matrix_invert(3, p.K, Kinv);
    std::copy(s.E.data(), s.E.data() + 9, E);
    // A correspondence satisfies the epipolar equation of E in normalised coordinates.
    // Substituting q = K^-1 p for the pixels p moves the inverse calibration onto both sides of E,
    // which gives F = (K^-T E) K^-1.
    matrix_transpose_product(3, 3, 3, 3, Kinv, E, KtE);
    matrix_product(3, 3, 3, 3, KtE, Kinv, p.F);

    const int n_out = static_cast<int>(n * outlier_share);
    for (int k = 0; k < n; ++k) {
        // 900, 400 and 300 repeat the focal length and centre in K; changing one place without the
        // other would make F disagree with the pixels.
        const double x1 = 900 * s.q1[k].x + 400, y1 = 900 * s.q1[k].y + 300;
        double x2 = 900 * s.q2[k].x + 400 + noise_px * rng.gaussian();
        double y2 = 900 * s.q2[k].y + 300 + noise_px * rng.gaussian();
        // While n is not a multiple of 37, k * 37 % n visits each residue once, so exactly n_out
        // entries are chosen. With n = 20 and n_out = 9, k = 0 gives 0 (outlier) and k = 1 gives
        // 17 (inlier).
        const bool outlier = (k * 37) % n < n_out;  // spread over the list
        if (outlier) {
            // Draws again until the point is no inlier even at 20 pixels. That is far above the
            // thresholds of 1 to 2 used with RANSAC below, so a replaced point cannot fit the true
            // geometry by chance and the expected flags are unambiguous.
            for (;;) {
                x2 = rng.uniform(0, 800);
                y2 = rng.uniform(0, 600);
                std::vector<point3d> a{point3d(x1, y1, 1)}, b{point3d(x2, y2, 1)};
                std::vector<bool> o(1);
                double score;
                if (evaluate_fundamental(p.F, a, b, 20.0, score, o) == 0) break;
            }
        }
        p.fi.push_back(feature(static_cast<float>(x1), static_cast<float>(y1), k));
        p.fj.push_back(feature(static_cast<float>(x2), static_cast<float>(y2), k));
        p.is_outlier.push_back(outlier);
    }
    return p;
}

// Lifts pixel positions to homogeneous points with third coordinate 1, the form
// evaluate_fundamental takes.
std::vector<point3d> pixels(const std::vector<feature>& f) {
    std::vector<point3d> p;
    for (const feature& x : f) p.push_back(point3d(x.x, x.y, 1));
    return p;
}

}  // namespace

TEST(Choose, RejectionSamplingDrawsDistinctIndices) {
    // 14 % 10 and the second 4 repeat an index and are drawn again; so is 13 % 10 = 3.
    scripted_source draws({4, 14, 7, 4, 23, 13, 0});
    int arr[5] = {-1, -1, -1, -1, -1};
    choose(10, 4, arr, draws);
    EXPECT_EQ(std::vector<int>(arr, arr + 5), (std::vector<int>{4, 7, 3, 0, -1}));
    // Pins the number of draws as well as the result: 4 accepted and 3 rejected. Reading one value
    // more or less per index would shift every later sample taken from the same source.
    EXPECT_EQ(draws.used(), 7u);

    lcg_source rng(1);
    int perm[8];
    // With k equal to n every index is needed, so the result must be a permutation.
    choose(8, 8, perm, rng);
    std::vector<int> sorted(perm, perm + 8);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Choose, MoreThanAvailableLeavesArrayAlone) {
    // An empty script: the size check has to come before the first draw, since rejection sampling
    // could not find 5 distinct indices among 3.
    scripted_source none({});
    int arr[5] = {9, 9, 9, 9, 9};
    stream_capture err(std::cerr);
    choose(3, 5, arr, none);
    EXPECT_EQ(err.text(), "[ERROR] choose(): k > n\n");
    EXPECT_EQ(std::vector<int>(arr, arr + 5), std::vector<int>(5, 9));
    EXPECT_EQ(none.used(), 0u);
}

TEST(EvaluateFundamental, EmptyInput) {
    std::vector<point3d> none;
    std::vector<bool> flags;
    double score = 0;
    EXPECT_EQ(evaluate_fundamental(kRowsF, none, none, 1.0, score, flags), 0);
    // No inliers means no mean to form, so the score is the largest double and compares as worse
    // than any real score.
    EXPECT_EQ(score, kBig);
}

TEST(EvaluateFundamental, StrictThresholdMeanScoreAndDegenerateLines) {
    // Residuals 0.25, 1 (equal to the threshold: outlier), 0.75, 3.
    const std::vector<point3d> l = {{10, 5, 1}, {0, 2, 1}, {7, -1, 1}, {3, 0, 1}};
    const std::vector<point3d> r = {{-4, 5.25, 1}, {9, 3, 1}, {2, -0.25, 1}, {3, 3, 1}};
    // Starts with every flag set, so the inliers have to be cleared actively and not merely left
    // alone.
    std::vector<bool> flags(4, true);
    double score = 0;
    EXPECT_EQ(evaluate_fundamental(kRowsF, l, r, 1.0, score, flags), 2);
    EXPECT_EQ(flags, (std::vector<bool>{false, true, false, true}));
    // The mean runs over the inliers alone: (0.25 + 0.75) / 2 = 0.5.
    EXPECT_DOUBLE_EQ(score, 0.5);

    // Zero direction of an epipolar line: an infinite residual, or 0/0 = NaN.
    const double third_row_only[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    const double zero[9] = {0};
    for (const double* F : {third_row_only, zero}) {
        std::vector<bool> f(4, false);
        // An infinite residual is not below 1e300, and a NaN compares false with everything. The
        // inlier test must therefore be residual < threshold; asking whether the residual exceeds
        // the threshold would let NaN through as an inlier.
        EXPECT_EQ(evaluate_fundamental(F, l, r, 1e300, score, f), 0);
        EXPECT_EQ(f, std::vector<bool>(4, true));
        EXPECT_EQ(score, kBig);
    }
}

TEST(EvaluateFundamental, TrueGeometryHasRoundingLevelResiduals) {
    lcg_source rng(21);
    const pixel_pairs p = make_pixel_pairs(rng, 300, 0.0, 0.0);
    std::vector<bool> flags(300, true);
    double score = 0;
    EXPECT_EQ(evaluate_fundamental(p.F, pixels(p.fi), pixels(p.fj), 1.0, score, flags), 300);
    EXPECT_LT(score, 1e-3);  // float pixel coordinates dominate the rounding
}

TEST(EvaluateFundamental, BlockedPassMatchesThePlainLoopBitForBit) {
    lcg_source rng(31);
    // The sizes include a single element, both sides of 256, and 1001 = 3 * 256 + 233, so that
    // full runs and leftover tails are both exercised.
    for (int n : {1, 2, 7, 255, 256, 257, 1001}) {
        pixel_pairs p = make_pixel_pairs(rng, n, 0.3, 0.8);
        std::vector<point3d> l = pixels(p.fi), r = pixels(p.fj);
        if (n > 3) {
            r[1] = point3d(0, 0, 0);  // residual 0/0 = NaN
            l[2] = point3d(0, 0, 0);
        }
        // At 1e9 even very large residuals count as inliers, while the NaN entries planted above
        // must still be outliers.
        for (double thresh : {0.5, 2.0, 1e9}) {
            std::vector<bool> fast(n), ref(n);
            // Different starting values, so two functions that both forgot to write a score would
            // not compare equal.
            double score_fast = -1, score_ref = -2;
            const int a = evaluate_fundamental(p.F, l, r, thresh, score_fast, fast);
            const int b = sfm_detail::evaluate_fundamental_reference(p.F, l, r, thresh, score_ref, ref);
            EXPECT_EQ(a, b) << "n " << n;
            EXPECT_EQ(fast, ref) << "n " << n;
            // Exact equality also fixes the order of the additions: summing the residuals in
            // another order could change the last bits of the mean.
            EXPECT_EQ(score_fast, score_ref) << "n " << n;
        }
    }
}

TEST(EssentialRansac, InlierRatioOutsideRangeTouchesNothing) {
    lcg_source rng(2);
    pixel_pairs p = make_pixel_pairs(rng, 30, 0.0, 0.0);
    // NaN fails every comparison, so a check written as ratio <= 0 || ratio > 1 would accept it;
    // the condition has to ask for membership of the range and negate that.
    for (double ratio : {0.0, -0.5, 1.5, 1e10, std::nan("")}) {
        double E[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
        std::vector<bool> flags(30, true);
        lcg_source draws(3);
        stream_capture err(std::cerr);
        EXPECT_EQ(estimate_essential_nister_ransac(p.K, p.K, p.fi, p.fj, E, 1.0, 10, flags, ratio, draws), 0);
        EXPECT_EQ(err.text(), "[ERROR] estimate_essential_nister_ransac(): Inlier ratio must be in (0,1]\n");
        EXPECT_EQ(flags, std::vector<bool>(30, true));
        EXPECT_EQ(E[0], 7);
    }
}

TEST(EssentialRansac, NoRoundOrTooFewCorrespondences) {
    lcg_source rng(4);
    pixel_pairs p = make_pixel_pairs(rng, 30, 0.0, 0.0);
    // Zero rounds end quietly. With 4 or 0 correspondences the five-point sample cannot be drawn,
    // and the message appears once despite 100 or 3 rounds, so the first failed draw must end the
    // loop.
    struct {
        int n, rounds;
        const char* message;
    } cases[] = {{30, 0, ""}, {4, 100, "[ERROR] choose(): k > n\n"}, {0, 3, "[ERROR] choose(): k > n\n"}};
    for (const auto& c : cases) {
        const std::vector<feature> fi(p.fi.begin(), p.fi.begin() + c.n), fj(p.fj.begin(), p.fj.begin() + c.n);
        double E[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
        std::vector<bool> flags(c.n, true);
        lcg_source draws(3);
        stream_capture err(std::cerr);
        EXPECT_EQ(estimate_essential_nister_ransac(p.K, p.K, fi, fj, E, 1.0, c.rounds, flags, 0.5, draws), 0);
        EXPECT_EQ(err.text(), c.message) << "n = " << c.n;
        // Unlike a refused ratio, this path clears the flags, although no inlier was found. A
        // caller has to look at the returned 0 before reading the flags; E keeps its old contents.
        EXPECT_EQ(flags, std::vector<bool>(c.n, false));
        EXPECT_EQ(E[0], 7);
    }
}

TEST(EssentialRansac, RecoversInliersWithNoiseAndOutliers) {
    // At ratio 0.5 a hypothesis needs about 75 of the 150 pairs. With 30 percent outliers 105
    // inliers remain, so the right model clears the bar comfortably.
    struct {
        double outliers, noise, thresh;
    } cases[] = {{0.0, 0.0, 1.0}, {0.0, 0.3, 1.5}, {0.3, 0.0, 1.0}, {0.3, 0.3, 2.0}, {0.3, 0.4, 1.5}};
    lcg_source rng(99);
    for (const auto& c : cases) {
        const pixel_pairs p = make_pixel_pairs(rng, 150, c.outliers, c.noise);
        double E[9];
        std::vector<bool> flags(150);
        lcg_source draws(17);
        const int found =
            estimate_essential_nister_ransac(const_cast<double*>(p.K), const_cast<double*>(p.K), p.fi, p.fj, E,
                                             c.thresh, 200, flags, 0.5, draws);
        // Demands the exact set of inliers and not just a similar count: a model fitted to the
        // wrong points would show up here.
        EXPECT_EQ(flags, p.is_outlier) << "outliers " << c.outliers << " noise " << c.noise;
        EXPECT_EQ(found, std::count(p.is_outlier.begin(), p.is_outlier.end(), false));
        // The kept matrix scores exactly those flags.
        double Kinv[9], KtE[9], F[9];
        double K[9];
        std::copy(p.K, p.K + 9, K);
        matrix_invert(3, K, Kinv);
        matrix_transpose_product(3, 3, 3, 3, Kinv, E, KtE);
        matrix_product(3, 3, 3, 3, KtE, Kinv, F);
        std::vector<bool> check(150);
        double score;
        EXPECT_EQ(evaluate_fundamental(F, pixels(p.fi), pixels(p.fj), c.thresh, score, check), found);
        EXPECT_EQ(check, flags);
    }
}

TEST(EssentialRansac, FullRatioAndTheOneShortThreshold) {
    lcg_source rng(8);
    // inlier_ratio 1: every correspondence must be an inlier.
    pixel_pairs clean = make_pixel_pairs(rng, 40, 0.0, 0.0);
    double E[9];
    std::vector<bool> flags(40, true);
    lcg_source draws(1);
    EXPECT_EQ(estimate_essential_nister_ransac(clean.K, clean.K, clean.fi, clean.fj, E, 1.0, 5, flags, 1.0, draws),
              40);
    EXPECT_EQ(flags, std::vector<bool>(40, false));

    // 20 correspondences at ratio 0.6 need 12, but a hypothesis with 11 is taken.
    pixel_pairs p = make_pixel_pairs(rng, 20, 0.45, 0.0);
    ASSERT_EQ(std::count(p.is_outlier.begin(), p.is_outlier.end(), false), 11);
    std::vector<bool> f(20);
    lcg_source draws2(6);
    // About 3 percent of the five-point samples are free of outliers (462 of 15504), so 400 rounds
    // can expect around 12 of them. Fewer rounds would leave the outcome to the seed.
    EXPECT_EQ(estimate_essential_nister_ransac(p.K, p.K, p.fi, p.fj, E, 1.0, 400, f, 0.6, draws2), 11);
    EXPECT_EQ(f, p.is_outlier);
}

// Counts the draws, and raises a flag at a given draw (0: never).
class counting_source : public ostrel::random_source {
public:
    counting_source(std::uint64_t seed, std::atomic<bool>* flag, std::size_t raise_at)
        : inner_(seed), flag_(flag), raise_at_(raise_at) {}
    int next() override {
        // The count is raised before the comparison, so the first draw is number 1 and a raise_at
        // of 0 never matches. The flag goes up in the middle of a sample, and the estimator may
        // finish that sample before it notices.
        if (++used == raise_at_) flag_->store(true);
        return inner_.next();
    }
    std::size_t used = 0;

private:
    lcg_source inner_;
    std::atomic<bool>* flag_;
    std::size_t raise_at_;
};

TEST(EssentialRansac, StopsOnceConfidentOrAtOnceWhenAsked) {
    // A sample of 5 is free of outliers with probability 0.5^5 = 0.03125, and ln(0.0001) /
    // ln(0.96875) is about 290.1, rounded up to 291. With inliers only, one round is enough; with
    // none, no number of rounds is.
    EXPECT_EQ(sampling_rounds_needed(0.9999, 0.5, 5), 291);
    EXPECT_EQ(sampling_rounds_needed(0.99, 1.0, 5), 1);
    EXPECT_TRUE(std::isinf(sampling_rounds_needed(0.99, 0.0, 5)));

    lcg_source rng(8);
    const pixel_pairs p = make_pixel_pairs(rng, 100, 0.5, 0.0);
    const int inliers = static_cast<int>(std::count(p.is_outlier.begin(), p.is_outlier.end(), false));
    const struct {
        const char* what;
        double confidence;
        std::size_t raise_at;  // draw at which the stop flag is raised; 0 never
        bool flag_before;      // raised before the loop starts
        int found;             // inliers returned
        std::size_t most_draws;
    } cases[] = {
        // Five draws a round (a repeat costs one more): the rounds of 0.9999 at
        // the best share, well below the 2^31 - 1 allowed.
        {"confident", 0.9999, 0, false, inliers, 5 * 400},
        {"asked to stop", 0.0, 5000, false, -1, 5000 + 10},
        {"asked before", 0.0, 0, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> flag{c.flag_before};
        bool stopped = false;
        sampling_stop stop;
        stop.confidence = c.confidence;
        stop.stop = &flag;
        stop.stopped = &stopped;
        counting_source draws(3, &flag, c.raise_at);
        std::vector<bool> outliers(100);
        double E[9];
        // With INT_MAX rounds allowed, it is the confidence rule or the flag that brings the loop
        // to an end in reasonable time.
        const int found = estimate_essential_nister_ransac(const_cast<double*>(p.K), const_cast<double*>(p.K), p.fi,
                                                           p.fj, E, 1.0, INT_MAX, outliers, 0.2, draws,
                                                           ostrel::console_sink(), stop);
        EXPECT_LE(draws.used, c.most_draws);
        // The stopped output reports a request through the flag; ending because enough rounds were
        // done leaves it false.
        EXPECT_EQ(stopped, c.raise_at > 0 || c.flag_before);
        if (c.found >= 0) {
            EXPECT_EQ(found, c.found);
        }
        // Holds for the confident case alone: 50 inliers are expected there, against -1 and 0 in
        // the others.
        if (c.found == inliers) {
            EXPECT_EQ(outliers, p.is_outlier);
        }
    }
}

TEST(Composition, EssentialFromPose) {
    lcg_source rng(12);
    const matrix3x3<double> R = two_view_scene::rotation(point3d(0.3, -1, 0.5), 0.7);
    matrix3x3<double> E;
    // Presets one entry, so the zero matrix expected for zero translation has to be written.
    E.r00 = 5;
    build_essential_matrix(R, point3d(0, 0, 0), E);
    for (int m = 0; m < 9; ++m) EXPECT_EQ(E.data()[m], 0.0);

    matrix3x3<double> I;
    ostrel::set_identity(I, 1.0);
    build_essential_matrix(I, point3d(1, 2, 3), E);
    // With R the identity, E is the cross-product matrix of t = (1, 2, 3), whose first row is (0,
    // -t3, t2) = (0, -3, 2). A flipped sign convention would negate every nonzero entry.
    const double tx[9] = {0, -3, 2, 3, 0, -1, -2, 1, 0};
    for (int m = 0; m < 9; ++m) EXPECT_EQ(E.data()[m], tx[m]);

    // [t]x R annihilates every correspondence of its own scene.
    const two_view_scene::scene s = two_view_scene::make_scene(rng, 10);
    build_essential_matrix(s.R, s.t, E);
    for (int k = 0; k < 10; ++k) EXPECT_NEAR(two_view_scene::epipolar(E, s.q1[k], s.q2[k]), 0.0, 1e-12);
}

TEST(Composition, FundamentalPutsTheFirstCalibrationOnTheLeft) {
    // The two calibrations differ in every adjustable entry, so swapping them, or transposing the
    // wrong side, changes F.
    const double k1[9] = {800, 2, 320, 0, 780, 240, 0, 0, 1};
    const double k2[9] = {1200, 0, 600, 0, 1250, 410, 0, 0, 1};
    const matrix3x3<double> K1(k1), K2(k2);
    const matrix3x3<double> R = two_view_scene::rotation(point3d(1, 2, -0.5), 0.3);
    const point3d t(0.4, -0.2, 1.0);
    matrix3x3<double> Em;
    build_essential_matrix(R, t, Em);
    double E[9];
    std::copy(Em.data(), Em.data() + 9, E);

    double F_pose[9], F_e[9];
    build_fundamental_matrix(K1, K2, R, t, F_pose);
    build_fundamental_matrix(K1, K2, E, F_e);

    double K1i[9], K2i[9], tmp[9], want[9];
    std::copy(k1, k1 + 9, K1i);
    std::copy(k2, k2 + 9, K2i);
    matrix_invert(3, K1i, K1i);
    matrix_invert(3, K2i, K2i);
    matrix_transpose_product(3, 3, 3, 3, K1i, E, tmp);
    matrix_product(3, 3, 3, 3, tmp, K2i, want);
    for (int m = 0; m < 9; ++m) {
        // Both overloads must agree to the last bit, so the pose form has to go through the same E
        // and the same order of products.
        EXPECT_EQ(F_pose[m], F_e[m]);
        // The bound grows with the entry: the rounding error of a large entry is larger, and the
        // added 1 keeps the bound usable near zero.
        EXPECT_NEAR(F_e[m], want[m], 1e-15 * (1 + std::fabs(want[m])));
    }
}

TEST(EssentialRansac, UnequalListsAreRefused) {
    lcg_source rng(4);
    pixel_pairs p = make_pixel_pairs(rng, 30, 0.0, 0.0);
    // One feature short: 30 against 29. Indexing both lists with the same sample could read past
    // the end of the second, so the call must be refused before sampling.
    const std::vector<feature> shorter(p.fj.begin(), p.fj.begin() + 29);
    double E[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    std::vector<bool> flags(30, true);
    stream_capture err(std::cerr);
    EXPECT_EQ(estimate_essential_nister_ransac(p.K, p.K, p.fi, shorter, E, 1.0, 10, flags, 0.5), 0);
    EXPECT_EQ(err.text(),
              "[ERROR] estimate_essential_nister_ransac(): feats_i and feats_j must have the same length\n");
    EXPECT_EQ(flags, std::vector<bool>(30, true));
    EXPECT_EQ(E[0], 7);
}

TEST(GeometryMessages, GoToTheGivenSinkAndTheConsoleGetsTheSameBytes) {
    lcg_source rng(4);
    pixel_pairs p = make_pixel_pairs(rng, 30, 0.0, 0.0);
    const std::vector<feature> fi4(p.fi.begin(), p.fi.begin() + 4), fj4(p.fj.begin(), p.fj.begin() + 4);
    const std::vector<feature> shorter(p.fj.begin(), p.fj.begin() + 29);
    const std::vector<point3d> four(4, point3d(0, 0, 1)), zeros(5, point3d(0, 0, 0));
    double singular_K[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    const std::string choose_line = "[ERROR] choose(): k > n\n";
    // The 3 is the position of the zero pivot in singular_K, whose last diagonal entry is 0.
    const std::string invert_lines = "[matrix_invert] Error[dgetrf]: 3\n[matrix_invert] Error[dgetri]: 3\n";

    // Each run draws from a fresh source and writes into fresh outputs.
    struct {
        const char* what;
        // Each case is run twice, first with a buffer and then with the console sink. The runs
        // must be repeatable, or the byte comparison at the end would fail.
        std::function<void(ostrel::message_sink&)> run;
        std::string out, err;  // "*" : ten dgesv lines, checked below
    } cases[] = {
        {"choose",
         [&](ostrel::message_sink& s) {
             int a[5];
             lcg_source r(1);
             choose(3, 5, a, r, s);
         },
         "", choose_line},
        {"solver size",
         [&](ostrel::message_sink& s) {
             std::vector<matrix3x3<double>> Es;
             estimate_essentials_nister(four, four, Es, s);
         },
         "", "[ERROR] estimate_essentials_nister(): Exactly 5 matches are needed.\n"},
        {"solver singular elimination",  // a sample of zero points
         [&](ostrel::message_sink& s) {
             std::vector<matrix3x3<double>> Es;
             estimate_essentials_nister(zeros, zeros, Es, s);
         },
         "*", ""},
        {"complex product",
         [&](ostrel::message_sink& s) {
             std::complex<double> a[4], r[4];
             // A is 2 x 2 and B is 1 x 2, so the inner sizes 2 and 1 do not match.
             matrix_product_complex(2, 2, 1, 2, a, a, r, s);
         },
         "",
         "[ERROR] matrix_product_complex(): The number of columns of A and the number of rows of B must be "
         "equal\n"},
        {"ransac ratio",
         [&](ostrel::message_sink& s) {
             double E[9];
             std::vector<bool> f(30);
             lcg_source r(1);
             estimate_essential_nister_ransac(p.K, p.K, p.fi, p.fj, E, 1.0, 10, f, 0.0, r, s);
         },
         "", "[ERROR] estimate_essential_nister_ransac(): Inlier ratio must be in (0,1]\n"},
        {"ransac lengths",
         [&](ostrel::message_sink& s) {
             double E[9];
             std::vector<bool> f(30);
             lcg_source r(1);
             estimate_essential_nister_ransac(p.K, p.K, p.fi, shorter, E, 1.0, 10, f, 0.5, r, s);
         },
         "", "[ERROR] estimate_essential_nister_ransac(): feats_i and feats_j must have the same length\n"},
        {"ransac sample",
         [&](ostrel::message_sink& s) {
             double E[9];
             std::vector<bool> f(4);
             lcg_source r(1);
             estimate_essential_nister_ransac(p.K, p.K, fi4, fj4, E, 1.0, 10, f, 0.5, r, s);
         },
         "", choose_line},
        {"ransac calibration",
         [&](ostrel::message_sink& s) {
             double E[9];
             std::vector<bool> f(30);
             lcg_source r(1);
             // Zero rounds, yet both calibrations are still inverted, which gives the pair of
             // inversion messages twice and nothing from the sampling.
             estimate_essential_nister_ransac(singular_K, singular_K, p.fi, p.fj, E, 1.0, 0, f, 0.5, r, s);
         },
         invert_lines + invert_lines, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ostrel::buffered_sink sink;
        std::string console_out, console_err;
        {
            stream_capture err(std::cerr);
            console_out = capture_stdout([&] { c.run(sink); });
            console_err = err.text();
        }
        // With a buffered sink nothing may reach the console, which shows that the sink is handed
        // on to the nested matrix and sampling calls too.
        EXPECT_EQ(console_out, "");
        EXPECT_EQ(console_err, "");
        EXPECT_EQ(sink.err_text(), c.err);
        // The index inside the brackets is left open and the first line is checked for its fixed
        // text; the count of ten holds for this solver input.
        if (c.out == "*") {
            const std::string text = sink.out_text();
            ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
            const std::string line = text.substr(0, text.find('\n') + 1);
            EXPECT_EQ(line.rfind("Error [", 0), 0u) << line;
            EXPECT_NE(line.find("] in call to dgesv\n"), std::string::npos) << line;
        } else {
            EXPECT_EQ(sink.out_text(), c.out);
        }

        // The console sink prints the same bytes on the streams they always went to.
        {
            stream_capture err(std::cerr);
            console_out = capture_stdout([&] { c.run(ostrel::console_sink()); });
            console_err = err.text();
        }
        // Compared with the buffered text rather than with c.out, which also covers the "*" case
        // byte for byte.
        EXPECT_EQ(console_out, sink.out_text());
        EXPECT_EQ(console_err, sink.err_text());
    }
}
