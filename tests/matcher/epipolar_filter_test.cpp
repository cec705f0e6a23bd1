#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_support.h"
#include "ostrel/sfm/matrix.h"
#include "classic/pellanor.h"
#include "pellanor_test_access.h"
#include "two_view_scene.h"

using two_view_scene::lcg_source;
using two_view_scene::scripted_source;

namespace {

const double kK[9] = {900, 0, 400, 0, 900, 300, 0, 0, 1};

// Two images of a synthetic scene: keypoint k of image 0 matches keypoint k
// of image 1, except for the outliers, whose image-1 keypoint is moved far
// (over 30 px) off its epipolar line.
struct filter_fixture {
    std::vector<feature_set> sets;
    std::vector<bool> is_outlier;
    std::vector<double> true_residual;  // of each match under the scene's geometry, px
    double baseline;                    // |t| of the scene, against depths of 4 to 10
    pellanor matcher;
    std::ostringstream out, err;

    // noise_px: the standard deviation of a normal error added to each
    // coordinate of an inlier's image-1 keypoint.
    filter_fixture(int n, double outlier_share, std::uint64_t seed = 5, double noise_px = 0) : sets(2) {
        lcg_source rng(seed);
        const two_view_scene::scene s = two_view_scene::make_scene(rng, n);
        baseline = std::sqrt(ostrel::dot_product(s.t, s.t));
        double Kinv[9], KtE[9], E[9], F[9], K[9];
        std::copy(kK, kK + 9, K);
        matrix_invert(3, K, Kinv);
        std::copy(s.E.data(), s.E.data() + 9, E);
        matrix_transpose_product(3, 3, 3, 3, Kinv, E, KtE);
        matrix_product(3, 3, 3, 3, KtE, Kinv, F);
        const int n_out = static_cast<int>(n * outlier_share);
        for (int k = 0; k < n; ++k) {
            const double x1 = 900 * s.q1[k].x + 400, y1 = 900 * s.q1[k].y + 300;
            double x2 = 900 * s.q2[k].x + 400, y2 = 900 * s.q2[k].y + 300;
            const bool outlier = (k * 37) % n < n_out;
            if (!outlier && noise_px > 0) {
                x2 += noise_px * rng.gaussian();
                y2 += noise_px * rng.gaussian();
            }
            while (outlier) {
                x2 = rng.uniform(0, 800);
                y2 = rng.uniform(0, 600);
                std::vector<point3d> a{point3d(x1, y1, 1)}, b{point3d(x2, y2, 1)};
                std::vector<bool> o(1);
                double score;
                if (evaluate_fundamental(F, a, b, 30.0, score, o) == 0) break;
            }
            true_residual.push_back(epipolar_residual(F, point3d(static_cast<float>(x1), static_cast<float>(y1), 1),
                                                      point3d(static_cast<float>(x2), static_cast<float>(y2), 1)));
            sets[0].push_back(feature(static_cast<float>(x1), static_cast<float>(y1), k));
            sets[1].push_back(feature(static_cast<float>(x2), static_cast<float>(y2), k));
            is_outlier.push_back(outlier);
        }
        matcher.load_feat_sets(&sets);
        matcher.set_K_calib(kK);
        matcher.set_streams(out, err);
    }

    // Keypoint k matched to keypoint k, for the given ks, as one group.
    static match_group group(const std::vector<int>& ks) {
        match_group g;
        for (int k : ks) g.push_back(feature_match_track(k, k));
        return g;
    }

    // Groups of consecutive keypoints with the given sizes.
    static std::vector<match_group> split(const std::vector<int>& sizes) {
        std::vector<match_group> groups;
        int k = 0;
        for (int size : sizes) {
            std::vector<int> ks;
            for (int m = 0; m < size; ++m) ks.push_back(k++);
            groups.push_back(group(ks));
        }
        return groups;
    }

    int run(const std::vector<match_group>& groups, match_group& sel, int rounds, double thresh,
            ostrel::random_source& rng) {
        matcher.set_random_source(rng);
        return pellanor_test_access::stratified_filter(matcher, 0, 1, groups, sel, rounds, thresh);
    }
};

std::vector<int> firsts(const match_group& g) {
    std::vector<int> v;
    for (const feature_match_track& m : g) v.push_back(m.first);
    return v;
}

}  // namespace

TEST(StratifiedFilter, KeepsTheInliersInGroupOrder) {
    filter_fixture f(120, 0.3);
    // Groups out of keypoint order, to see that the output follows the groups.
    std::vector<match_group> groups = filter_fixture::split({30, 30, 30, 30});
    std::swap(groups[0], groups[2]);
    match_group sel{feature_match_track(77, 78)};
    lcg_source rng(3);
    const int kept = f.run(groups, sel, 300, 1.0, rng);

    EXPECT_EQ(f.out.str(), "\n120 match hypotheses in 4 groups\nFiltering matches...\ndone.\n");
    EXPECT_EQ(f.err.str(), "");
    ASSERT_EQ(static_cast<int>(sel.size()), kept + 1);
    EXPECT_EQ(sel[0].first, 77);  // earlier content stays in front
    std::vector<int> want;
    for (const match_group& g : groups)
        for (const feature_match_track& m : g)
            if (!f.is_outlier[m.first]) want.push_back(m.first);
    EXPECT_EQ(firsts(match_group(sel.begin() + 1, sel.end())), want);
    for (size_t k = 1; k < sel.size(); ++k) {
        EXPECT_EQ(sel[k].second, sel[k].first);
        EXPECT_FALSE(sel[k].track_id);
    }
}

// Noisy inliers: a five-point fit to noisy points leaves some true inliers
// beyond the threshold, and an early stop keeps the best of a few such fits.
// The refit of each new best on its inliers brings them back within it.
TEST(StratifiedFilter, RefitKeepsTheTrueInliersOfAnEarlyStop) {
    struct scene_case {
        std::uint64_t scene_seed, draw_seed;
        double outlier_share;
    } cases[] = {{1, 1, 0.3}, {2, 2, 0.3}, {4, 4, 0.3}, {5, 5, 0.3}, {6, 6, 0.3}, {7, 7, 0.3}, {8, 8, 0.3},
                 {9, 9, 0.3}, {10, 10, 0.3}, {1, 2, 0.4}, {2, 3, 0.4}, {4, 5, 0.4}, {5, 6, 0.4}, {6, 7, 0.4}};
    // Scene 3 is left out: its baseline (0.08) leaves E all but undetermined.
    int plain_losses = 0;
    for (const scene_case& c : cases) {
        // 1 px of noise against a 3 px threshold; the inliers that matter
        // are those well within it (2 px) under the scene's own geometry.
        filter_fixture f(300, c.outlier_share, c.scene_seed, 1.0);
        ASSERT_GT(f.baseline, 0.3) << c.scene_seed;
        const std::vector<match_group> groups = filter_fixture::split({50, 50, 50, 50, 50, 50});
        std::vector<int> clear;
        for (int k = 0; k < 300; ++k)
            if (!f.is_outlier[k] && f.true_residual[k] < 2.0) clear.push_back(k);

        int missed[2];
        for (bool refine : {false, true}) {
            matcher_options o = product_matcher_options(f.matcher.options());
            o.filter_min_rounds = 0;
            o.filter_refine = refine;
            f.matcher.set_options(o);
            match_group sel;
            lcg_source rng(c.draw_seed);
            f.run(groups, sel, matcher_options::filter_rounds, 3.0, rng);
            const std::vector<int> ks = firsts(sel);
            if (refine) {
                for (int k : ks) EXPECT_FALSE(f.is_outlier[k]) << c.scene_seed << "/" << c.draw_seed << ": " << k;
            }
            missed[refine] = 0;
            for (int k : clear) missed[refine] += !std::binary_search(ks.begin(), ks.end(), k);
        }
        EXPECT_EQ(missed[1], 0) << c.scene_seed << "/" << c.draw_seed;
        plain_losses += missed[0] > 0;
    }
    // Without the refit the early stop loses some of them in most scenes.
    EXPECT_GE(2 * plain_losses, static_cast<int>(std::size(cases)));
}

TEST(StratifiedFilter, MatchInTwoGroupsIsKeptTwice) {
    filter_fixture f(40, 0.0);
    std::vector<match_group> groups = filter_fixture::split({10, 10, 10, 10});
    groups[3].push_back(feature_match_track(4, 4));  // also in group 0
    match_group sel;
    lcg_source rng(8);
    EXPECT_EQ(f.run(groups, sel, 50, 1.0, rng), 41);
    ASSERT_EQ(sel.size(), 41u);
    EXPECT_EQ(sel[4].first, 4);
    EXPECT_EQ(sel[40].first, 4);
}

// Draw consumption per round: five group draws (distinct ones when there are
// more than four drawable groups, re-drawn on a repeat), then five match draws.
TEST(StratifiedFilter, GroupDraws) {
    struct draw_case {
        const char* name;
        std::vector<int> sizes;
        std::vector<int> draws;
        size_t used;
    } cases[] = {
        // Five groups of one match each: the repeated 3 (8 % 5) is drawn again.
        {"five groups", {1, 1, 1, 1, 1}, {3, 8, 1, 0, 4, 2, 0, 0, 0, 0, 0}, 11},
        // Three groups: repeats are allowed, exactly ten draws.
        {"three groups", {2, 2, 2}, {0, 0, 1, 2, 1, 0, 1, 0, 0, 1}, 10},
        // One group: all five draws give group 0.
        {"one group", {6}, {3, 17, 0, 5, 9, 0, 1, 2, 3, 4}, 10},
        // The same match twice in one sample is allowed too.
        {"same match twice", {2, 2, 2}, {0, 0, 1, 2, 2, 0, 0, 0, 0, 1}, 10},
        // An empty group is left out of the draw: five drawable groups remain.
        {"with an empty group", {1, 0, 1, 1, 1, 1}, {3, 8, 1, 0, 4, 2, 0, 0, 0, 0, 0}, 11},
    };
    for (const draw_case& c : cases) {
        int total = 0;
        for (int s : c.sizes) total += s;
        filter_fixture f(total, 0.0);
        const std::vector<match_group> groups = filter_fixture::split(c.sizes);
        match_group sel;
        scripted_source draws(c.draws);
        f.run(groups, sel, 1, 1.0, draws);
        EXPECT_EQ(draws.used(), c.used) << c.name;
        EXPECT_EQ(f.out.str().substr(f.out.str().size() - 6), "done.\n") << c.name;
    }

    // Five distinct single-match groups make the exact five-point sample.
    filter_fixture f(5, 0.0);
    match_group sel;
    scripted_source draws({3, 8, 1, 0, 4, 2, 0, 0, 0, 0, 0});
    EXPECT_EQ(f.run(filter_fixture::split({1, 1, 1, 1, 1}), sel, 1, 1.0, draws), 5);
}

TEST(StratifiedFilter, NothingToDoOrNothingFound) {
    struct nothing_case {
        const char* name;
        std::vector<int> sizes;
        int rounds;
        double thresh;
        const char* out;
    } cases[] = {
        {"no groups", {}, 10, 1.0, "\n0 match hypotheses in 0 groups\nFiltering matches...\n"},
        {"empty groups", {0, 0}, 10, 1.0, "\n0 match hypotheses in 2 groups\nFiltering matches...\n"},
        {"no round", {10, 10}, 0, 1.0, "\n20 match hypotheses in 2 groups\nFiltering matches...\ndone.\n"},
        // A zero threshold admits no inlier, so no hypothesis is ever taken.
        {"no inlier", {10, 10}, 20, 0.0, "\n20 match hypotheses in 2 groups\nFiltering matches...\ndone.\n"},
    };
    for (const nothing_case& c : cases) {
        filter_fixture f(20, 0.0);
        match_group sel{feature_match_track(1, 2)};
        lcg_source rng(1);
        EXPECT_EQ(f.run(filter_fixture::split(c.sizes), sel, c.rounds, c.thresh, rng), 0) << c.name;
        EXPECT_EQ(f.out.str(), c.out) << c.name;
        EXPECT_EQ(sel.size(), 1u) << c.name;
    }
}

TEST(StratifiedFilter, IndexOutsideTheFeatureSetThrows) {
    filter_fixture f(10, 0.0);
    std::vector<match_group> groups = filter_fixture::split({10});
    groups[0][3].second = 10;
    match_group sel;
    lcg_source rng(1);
    EXPECT_THROW(f.run(groups, sel, 5, 1.0, rng), std::out_of_range);
}

// Argument 11 of the command line turns the filter on: every pair's groups go
// through it, and the pair line counts one group.
TEST(StratifiedFilter, CommandLineRunsItPerPair) {
    temp_dir dir;
    for (const char* name : {"a.key", "b.key"})
        write_key_file(dir / name, {{10.0f, 20.0f, 1.5f, 0.25f, {1, 2, 3, 4}}}, 4);
    write_file(dir / "list.txt", "a.jpg b.jpg");
    std::vector<std::string> args = default_run_args("list.txt", "m.txt");
    args[10] = "1";
    args[11] = "921.6";
    args[12] = "384";
    args[13] = "288";
    const run_result r = run_program(PELLANOR_BIN, args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n0 match hypotheses in 0 groups\nFiltering matches...\n50%\n[0,1] 0 matches in 1 groups\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir / "m.txt"), "0 1\n0\n");
}
