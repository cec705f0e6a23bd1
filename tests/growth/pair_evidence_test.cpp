// The chance test of a pair's inliers: regions, not matches, are counted, and
// what a model fits by construction or would gather at random is refused.
#include <gtest/gtest.h>
#include <math.h>  // signgam

#include <string>
#include <vector>

#include "cli_support.h"
#include "growth/pair_evidence.h"

namespace {

const double width = 1000, height = 750;
const int grid = 12;

// A point near the centre of grid cell (column c, row r), nudged so that no
// three of them line up.
std::pair<float, float> in_cell(int c, int r, int k = 0) {
    const double cw = width / grid, ch = height / grid;
    return {static_cast<float>((c + 0.5) * cw + 7 * ((k * 7) % 5) - 14 + 0.37 * r),
            static_cast<float>((r + 0.5) * ch + 5 * ((k * 3) % 5) - 10 + 0.29 * c)};
}

// Two keypoint sets spanning the same frame, matched one to one: match m is
// keypoint m + 4 of each set (the first four mark the frame's corners).
struct scene {
    feature_set a, b;
    match_group matches;

    scene() {
        for (feature_set* s : {&a, &b})
            for (auto [x, y] : {std::pair<double, double>{0, 0}, {width, 0}, {0, height}, {width, height}})
                s->emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
    void add(std::pair<float, float> p, std::pair<float, float> q) {
        a.emplace_back(p.first, p.second);
        b.emplace_back(q.first, q.second);
        matches.emplace_back(static_cast<int>(a.size()) - 1, static_cast<int>(b.size()) - 1);
    }
    match_group first(std::size_t n) const { return match_group(matches.begin(), matches.begin() + n); }
};

// Cells spread over the image in a pattern with no three in a row.
std::pair<int, int> spread_cell(int k) { return {(k * 5) % grid, (k * 7 + k / grid) % grid}; }

// n matches in those cells, each to the transposed cell of the second image.
scene spread_scene(int n) {
    scene s;
    for (int k = 0; k < n; ++k) {
        const auto [c, r] = spread_cell(k);
        s.add(in_cell(c, r, k), in_cell(r, c, k));
    }
    return s;
}

}  // namespace

TEST(PairEvidence, CountsRegionsAndRefusesWhatAModelFitsOrWouldGatherByChance) {
    struct test_case {
        const char* name;
        scene s;
        std::size_t n_inliers;  // the first n matches are the inliers; all are tested
        two_view_model::kind_t kind;
        double max_false_alarms;
        bool passed;
        std::string refusal;  // its start
    };
    std::vector<test_case> cases;
    {  // Matches over the whole image: far beyond chance.
        const scene s = spread_scene(60);
        cases.push_back({"spread F", s, 60, two_view_model::fundamental, 1, true, ""});
        cases.push_back({"spread H", s, 60, two_view_model::homography, 1, true, ""});
    }
    {  // Three tight clusters of six, as groups on repeated windows make them.
        scene s;
        for (int g = 0; g < 3; ++g)
            for (int k = 0; k < 6; ++k) s.add(in_cell(2 + 4 * g, 3 + g, k), in_cell(9 - 3 * g, 8 - 2 * g, k));
        cases.push_back({"three clusters", s, 18, two_view_model::fundamental, 1, false,
                         "inliers in 3 regions of the first image (12 x 12 grid), no more than the 7 a fundamental "
                         "matrix fits by construction"});
    }
    {  // One small region of the first image matched all over the second.
        scene s;
        for (int k = 0; k < 20; ++k) {
            const auto [c, r] = spread_cell(k);
            s.add({350.0f + (k % 5) * 4 + 0.3f * k, 260.0f + (k / 5) * 4 + 0.1f * k * k}, in_cell(c, r, k));
        }
        cases.push_back({"one region to many", s, 20, two_view_model::fundamental, 1, false,
                         "inliers in 1 region of the first image"});
    }
    {  // On one line of the second image: no model is determined.
        scene s;
        for (int k = 0; k < 30; ++k) {
            const auto [c, r] = spread_cell(k);
            const float x = 20.0f + 30 * k;
            s.add(in_cell(c, r, k), {x, 0.5f * x + 100});
        }
        cases.push_back({"collinear", s, 30, two_view_model::fundamental, 1, false,
                         "inliers near one line: all 30 within 0.0 px of it in the second image"});
        cases.push_back({"collinear H", s, 30, two_view_model::homography, 1, false, "inliers near one line"});
    }
    {  // 9 of 60 regions agree: about what a band would gather at random.
        const scene s = spread_scene(60);
        cases.push_back({"chance", s, 9, two_view_model::fundamental, 1, false,
                         "could arise by chance: inliers in 9 of 60 regions of the"});
        // The bound is the option: the same evidence passes a lax one.
        cases.push_back({"chance, lax bound", s, 9, two_view_model::fundamental, 1e12, true, ""});
        // A homography's disc is far narrower than a band, and its sample smaller.
        cases.push_back({"six regions, H", s, 6, two_view_model::homography, 1, false,
                         "could arise by chance: inliers in 6 of 60"});
    }
    {  // Six regions alone: enough for H (4), not for F (7).
        const scene s = spread_scene(6);
        cases.push_back({"six of six, H", s, 6, two_view_model::homography, 1, true, ""});
        cases.push_back({"six of six, F", s, 6, two_view_model::fundamental, 1, false,
                         "inliers in 6 regions of the first image (12 x 12 grid), no more than the 7"});
        cases.push_back({"six of six, E", s, 6, two_view_model::essential, 1, true, ""});
    }
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.name);
        growth_options opt;
        opt.max_false_alarms = c.max_false_alarms;
        const pair_evidence e = weigh_pair_evidence(opt, c.s.a, c.s.b, c.s.matches, c.s.first(c.n_inliers), c.kind);
        EXPECT_EQ(e.passed, c.passed) << e.refusal << " (log10 NFA " << e.log10_nfa << ")";
        EXPECT_EQ(e.refusal.rfind(c.refusal, 0), 0u) << e.refusal;
        EXPECT_EQ(e.refusal.find('\n'), std::string::npos);
    }
}

// Pairs are verified on many threads at once: the test must not write the
// process-wide sign of the log-gamma function, as std::lgamma does (a data
// race that ThreadSanitizer reports).
TEST(PairEvidence, LeavesTheGlobalSignOfLogGammaAlone) {
    const scene s = spread_scene(60);
    signgam = 12345;
    const pair_evidence e = weigh_pair_evidence(growth_options(), s.a, s.b, s.matches, s.matches,
                                                two_view_model::fundamental);
    EXPECT_TRUE(e.passed) << e.refusal;
    EXPECT_EQ(signgam, 12345);
}

// Key files of two different castles that the verification used to accept on
// most seeds (their README says how): no seed verifies them now.
TEST(PairEvidence, TwoCastlesAreNeverVerified) {
    const std::string list = std::string(PELLANOR_SOURCE_DIR) + "/tests/data/cross_scene/list.txt";
    for (const char* seed : {"1", "2", "4", "5", "14"}) {
        SCOPED_TRACE(seed);
        temp_dir dir;
        const run_result r =
            run_program(PELLANOR_MATCH_BIN, {list, dir / "out.match", "--seed", seed, "--verbose", "--threads", "2"},
                        dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("[0,1] 0 matches in ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("refused: "), std::string::npos) << r.out;
    }
}
