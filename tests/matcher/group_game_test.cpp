#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "classic/pellanor.h"
#include "pellanor_test_access.h"
#include "two_view_scene.h"

using two_view_scene::lcg_source;

namespace {

const double kK[9] = {900, 0, 400, 0, 900, 300, 0, 0, 1};

// A cluster of keypoints seen in two images: in the second image every
// keypoint of the cluster has moved by the same similarity (rotation `angle`
// about the cluster's centre, then a shift), so the affine method finds the
// cluster as one group. A cluster with angle 0 and shift f * t / depth is a
// fronto-parallel plane at that depth under the camera translation t.
struct cluster {
    double x0, y0, w, h;  // region in the first image
    int n;
    double dx, dy;     // shift, pixels
    double angle = 0;  // radians
};

struct two_images {
    std::vector<feature_set> sets{2};
    std::vector<int> cluster_of;  // per keypoint
};

two_images make_images(const std::vector<cluster>& clusters, std::uint64_t seed) {
    lcg_source rng(seed);
    two_images im;
    int index = 0;
    for (size_t c = 0; c < clusters.size(); ++c) {
        const cluster& cl = clusters[c];
        const double cx = cl.x0 + cl.w / 2, cy = cl.y0 + cl.h / 2;
        const double ca = std::cos(cl.angle), sa = std::sin(cl.angle);
        for (int k = 0; k < cl.n; ++k, ++index) {
            feature a, b;
            a.x = static_cast<float>(cl.x0 + rng.uniform(0, cl.w));
            a.y = static_cast<float>(cl.y0 + rng.uniform(0, cl.h));
            const double px = a.x - cx, py = a.y - cy;
            b.x = static_cast<float>(cx + ca * px - sa * py + cl.dx);
            b.y = static_cast<float>(cy + sa * px + ca * py + cl.dy);
            a.scale = b.scale = 2.0f;
            a.ori = 0.5f;
            b.ori = static_cast<float>(0.5 + cl.angle);
            // Descriptor noise of widely varying size, so that the candidate
            // statistics (deviation against mean of nearest distances) admit most keypoints.
            const double u = rng.uniform(0, 1), noise = 0.5 * u * u * u;
            for (int d = 0; d < 16; ++d) {
                a.descr.push_back(rng.uniform(0, 100));
                b.descr.push_back(a.descr.back() + rng.uniform(-noise, noise));
            }
            a.index = b.index = index;
            im.sets[0].push_back(a);
            im.sets[1].push_back(b);
            im.cluster_of.push_back(static_cast<int>(c));
        }
    }
    return im;
}

// Camera translation t = (0.3, 0.1, 0) with f = 900: a plane at depth Z moves by (270, 90) / Z.
cluster plane(double x0, double y0, double depth, int n) {
    return cluster{x0, y0, 250, 180, n, 270 / depth, 90 / depth};
}

struct cpgt_run {
    std::vector<match_group> groups;
    int total = -1;
    std::string out, err;
};

cpgt_run run_cpgt(pellanor& m, two_images& im, std::uint64_t seed) {
    std::ostringstream out, err;
    lcg_source rng(seed);
    m.load_feat_sets(&im.sets);
    m.set_streams(out, err);
    m.set_random_source(rng);
    double K[9];
    std::copy(kK, kK + 9, K);
    cpgt_run r;
    r.groups.push_back(match_group(3));  // cleared on entry
    pellanor_test_access::match_cpgt(m, im.sets[0], im.sets[1], K, K, 0, 1, r.groups, r.total);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Everything after the affine method's own lines, with the timing blanked.
std::string cpgt_lines(const std::string& out) {
    std::string s = out.substr(out.rfind(" matched groups\n") - 1);
    const size_t t = s.find("convergence time: ");
    if (t != std::string::npos) s.replace(t, s.find(" sec.", t) - t, "convergence time: T");
    return s;
}

}  // namespace

TEST(MatchCpgt, KeepsTheGroupsThatShareOneGeometry) {
    // Three planes at different depths share the epipolar geometry of the
    // translation; the fourth cluster turns by 0.4 rad and fits none of them.
    two_images im = make_images({plane(50, 50, 4, 20), plane(450, 50, 8, 20), plane(50, 350, 16, 20),
                                 cluster{450, 350, 250, 180, 20, -40, 25, 0.4}},
                                11);
    pellanor m;
    // Residuals are in pixels; a steeper kernel than the default makes the
    // turned cluster's few-pixel misfit count.
    m.set_payoff_lambda_projective(0.5);
    const cpgt_run r = run_cpgt(m, im, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("4 matched groups\nFilling payoff matrix...\nRunning dynamics...\niidyn: "),
              std::string::npos)
        << r.out;
    ASSERT_EQ(r.groups.size(), 3u) << r.out;
    int total = 0;
    for (const match_group& g : r.groups) {
        total += static_cast<int>(g.size());
        for (const feature_match_track& t : g) EXPECT_NE(im.cluster_of[t.first], 3);
    }
    EXPECT_EQ(r.total, total);
}

TEST(MatchCpgt, NoGroups) {
    two_images im = make_images({plane(50, 50, 4, 20)}, 3);
    im.sets[1].clear();
    for (double thresh : {0.6, 0.0}) {
        pellanor m;
        m.set_avg_payoff_thresh(thresh);
        const cpgt_run r = run_cpgt(m, im, 1);
        std::string want =
            "[WARNING] Matching with an empty feature set\n0 matched groups\nFilling payoff matrix...\n"
            "Running dynamics...\niidyn: 0 iterations, convergence time: T sec.\nfinal average payoff = 0\n";
        if (thresh > 0) want += "[0,1] exit condition: average payoff below threshold (0 < 0.6)\n";
        EXPECT_EQ(cpgt_lines(r.out), want.substr(want.find("0 matched")));
        EXPECT_EQ(r.out.substr(0, 45), want.substr(0, 45));
        EXPECT_TRUE(r.groups.empty());
        EXPECT_EQ(r.total, 0);
    }
}

TEST(MatchCpgt, OneGroupIsKeptOnlyWithoutAThreshold) {
    two_images im = make_images({plane(50, 50, 4, 25)}, 5);
    {
        pellanor m;
        const cpgt_run r = run_cpgt(m, im, 1);
        EXPECT_EQ(cpgt_lines(r.out),
                  "1 matched groups\nFilling payoff matrix...\nRunning dynamics...\n"
                  "iidyn: 0 iterations, convergence time: T sec.\nfinal average payoff = 0\n"
                  "[0,1] exit condition: average payoff below threshold (0 < 0.6)\n");
        EXPECT_TRUE(r.groups.empty());
        EXPECT_EQ(r.total, 0);
    }
    {
        pellanor m;
        m.set_avg_payoff_thresh(0.0);
        m.set_quality_thresh_projective(1.0);
        m.set_max_n_groups(1);  // the affine method stops after its one group
        const cpgt_run r = run_cpgt(m, im, 1);
        ASSERT_EQ(r.groups.size(), 1u) << r.out;
        EXPECT_EQ(r.total, static_cast<int>(r.groups[0].size()));
        EXPECT_GE(r.total, 10);
    }
}

TEST(MatchCpgt, EverySamplingFails) {
    // Groups of two matches: the union of two groups is too small for a
    // five-point sample, so every payoff is 0.
    two_images im = make_images({cluster{50, 50, 30, 30, 2, 10, 5},
                                 cluster{400, 50, 30, 30, 2, -30, 40},
                                 cluster{50, 400, 30, 30, 2, 60, -20},
                                 cluster{400, 400, 30, 30, 2, -70, -50}},
                                7);
    pellanor m;
    m.set_min_group_size(2);
    m.set_avg_payoff_thresh(0.4);
    const cpgt_run r = run_cpgt(m, im, 1);
    const size_t at = r.out.find(" matched groups\n");
    ASSERT_NE(at, std::string::npos);
    const int n_groups = std::stoi(r.out.substr(r.out.rfind('\n', at) + 1));
    ASSERT_GE(n_groups, 2) << r.out;
    std::string want_errors;
    for (int k = 0; k < n_groups * (n_groups - 1) / 2; ++k) want_errors += "[ERROR] choose(): k > n\n";
    // The geometry's errors reach the matcher's error stream.
    EXPECT_EQ(r.err, want_errors);
    EXPECT_NE(r.out.find("final average payoff = 0\n[0,1] exit condition: average payoff below threshold (0 < 0.4)\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.total, 0);
}

TEST(MatchCpgt, ReachedThroughBothPairLoops) {
    const std::vector<cluster> scene = {plane(50, 50, 4, 20), plane(450, 50, 8, 20), plane(50, 350, 16, 20)};
    two_images direct_im = make_images(scene, 11);
    pellanor direct;
    const cpgt_run want = run_cpgt(direct, direct_im, 2);
    ASSERT_EQ(want.groups.size(), 3u) << want.out;

    two_images im = make_images(scene, 11);
    pellanor m;
    std::ostringstream out, err;
    lcg_source rng(2);
    m.load_feat_sets(&im.sets);
    m.set_streams(out, err);
    m.set_random_source(rng);
    m.set_K_calib(kK);
    m.set_method(pellanor::CPGT);
    std::vector<match_group> all;
    ASSERT_TRUE(m.match(all, nullptr, true));
    ASSERT_EQ(all.size(), 1u);
    match_group concatenated;
    for (const match_group& g : want.groups) concatenated.insert(concatenated.end(), g.begin(), g.end());
    ASSERT_EQ(all[0].size(), concatenated.size());
    for (size_t k = 0; k < concatenated.size(); ++k) {
        EXPECT_EQ(all[0][k].first, concatenated[k].first);
        EXPECT_EQ(all[0][k].second, concatenated[k].second);
    }
    EXPECT_NE(out.str().find("[0,1] " + std::to_string(want.total) + " matches in 3 groups\n\n"), std::string::npos);

    // The grouped loop runs the same game, with its own fixed calibration.
    two_images im2 = make_images(scene, 11);
    pellanor g;
    std::ostringstream out2, err2;
    lcg_source rng2(2);
    g.load_feat_sets(&im2.sets);
    g.set_streams(out2, err2);
    g.set_random_source(rng2);
    g.set_method(pellanor::CPGT);
    std::vector<std::vector<match_group>> grouped;
    ASSERT_TRUE(g.match_grouped(grouped, nullptr, true));
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0].size(), 3u) << out2.str();
    EXPECT_NE(out2.str().find(" matched groups\nFilling payoff matrix...\n"), std::string::npos);
}
