// The collection tool's faster ways against the classic ones: byte candidate
// search, sparse payoffs and dynamics, and buffers reused from pair to pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "matcher/group_removal.h"
#include "matcher/matcher_workspace.h"
#include "ostrel/iidyn.h"
#include "ostrel/iidyn_sparse.h"
#include "ostrel/random_source.h"
#include "matcher/pair_matcher.h"
#include "matcher/pellanor_association.h"
#include "matcher/pellanor_candidates.h"
#include "reference_sparse_payoffs.h"
#include "sample_data.h"

namespace {

// n keypoints with descriptors of D values drawn from 0 ... levels - 1: few
// levels give many equal distances and many targets below the cut.
feature_set random_set(std::mt19937& gen, int n, int D, int levels) {
    // The sets depend on the generator's state on entry, and each call advances it, so two calls
    // on one generator give different sets. The index of a keypoint is its place in the set.
    feature_set set;
    std::uniform_int_distribution<int> value(0, levels - 1);
    std::uniform_real_distribution<float> pos(0, 500), angle(-3, 3), scale(1, 4);
    for (int k = 0; k < n; ++k) {
        feature f(pos(gen), pos(gen), k);
        f.scale = scale(gen);
        f.ori = angle(gen);
        for (int d = 0; d < D; ++d) f.descr.push_back(value(gen));
        set.push_back(f);
    }
    return set;
}

// The order counts too: entry k of one list is held against entry k of the other. The size
// assertion ends this helper before a shorter list could be read past its end. Similarities are
// not compared.
void expect_same_candidates(const std::vector<association>& a, const std::vector<association>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].source, b[k].source) << k;
        EXPECT_EQ(a[k].target, b[k].target) << k;
    }
}

struct byte_case {
    int n_from, n_to, D, levels, neighbors;
};

TEST(ByteCandidateSearch, GivesTheClassicCandidatesAndLines) {
    const std::vector<byte_case> cases = {
        {300, 280, 128, 256, 5},  // SIFT-like
        {200, 400, 128, 3, 5},    // many ties, many targets below the cut
        {150, 150, 16, 2, 8},     // ties everywhere, more neighbours than kept distinct
        {100, 60, 7, 256, 1},     // odd length, nearest only
        {5, 300, 128, 256, 40},   // more neighbours than kept targets
        {1, 10, 128, 256, 5},     // one source: no statistics
    };
    // One generator runs through all cases, so adding, dropping or moving a case changes the
    // random data of those after it.
    std::mt19937 gen(5);
    for (const byte_case& c : cases) {
        const feature_set a = random_set(gen, c.n_from, c.D, c.levels);
        const feature_set b = random_set(gen, c.n_to, c.D, c.levels);
        std::vector<association> classic, bytes;
        std::ostringstream classic_lines, byte_lines;
        create_candidates(a, b, c.neighbors, 2.0, 2.0, classic, classic_lines);
        candidate_buffers buffers;
        create_candidates_bytes(a, b, c.neighbors, 2.0, 2.0, bytes, byte_lines, buffers);
        SCOPED_TRACE(c.n_from);
        expect_same_candidates(classic, bytes);
        // The printed text must match to the last character, so a statistic that differs enough to
        // show in the output fails here even when the candidates agree.
        EXPECT_EQ(classic_lines.str(), byte_lines.str());
    }
    const std::vector<feature_set> sets = sample_sets();
    std::vector<association> classic, bytes;
    std::ostringstream l1, l2;
    candidate_buffers buffers;
    create_candidates(sets[0], sets[1], 5, 2.0, 2.0, classic, l1);
    create_candidates_bytes(sets[0], sets[1], 5, 2.0, 2.0, bytes, l2, buffers);
    expect_same_candidates(classic, bytes);
    EXPECT_EQ(l1.str(), l2.str());
}

TEST(ByteCandidateSearch, FallsBackOnValuesThatAreNotBytes) {
    std::mt19937 gen(9);
    feature_set a = random_set(gen, 50, 8, 256), b = random_set(gen, 50, 8, 256);
    // One value has a fraction and one exceeds 255, each in a different set. Forced into a byte,
    // 0.5 would become 0 and 300 would wrap to 44, which changes the distances.
    a[3].descr[2] = 0.5;
    b[7].descr[1] = 300;
    std::vector<association> classic, bytes;
    std::ostringstream l1, l2;
    candidate_buffers buffers;
    create_candidates(a, b, 5, 2.0, 2.0, classic, l1);
    create_candidates_bytes(a, b, 5, 2.0, 2.0, bytes, l2, buffers);
    expect_same_candidates(classic, bytes);
}

// The candidates of the sample pair with their similarities.
std::vector<association> sample_candidates(const feature_set& a, const feature_set& b) {
    std::vector<association> c;
    std::ostringstream lines;
    create_candidates(a, b, 5, 2.0, 2.0, c, lines);
    // The search is followed by a pass that sets the similarity of each candidate, so the list is
    // ready for the payoff functions.
    for (association& x : c) set_similarity(x, a, b);
    return c;
}

TEST(SparsePayoffs, HoldExactlyTheDensePayoffsAboveTheFloor) {
    const std::vector<feature_set> sets = sample_sets();
    const std::vector<association> c = sample_candidates(sets[0], sets[1]);
    const std::size_t n = c.size();
    for (double lambda : {0.01, 0.001}) {
        for (double floor : {1e-6, 1e-3}) {
            // Row-major: the payoff of candidates i and j is at i * n + j. The dense matrix serves
            // as the reference for the sparse one.
            std::vector<double> dense(n * n, 0.0);
            fill_payoffs(c, sets[0], sets[1], lambda, dense.data());
            ostrel::gt::sparse_payoffs A;
            std::vector<payoff_entry> scratch;
            fill_payoffs_sparse(c, sets[0], sets[1], lambda, floor, A, scratch);
            std::size_t expected = 0;
            // The floor is inclusive: a payoff equal to it must be stored. Both floors are
            // positive, so zero payoffs are not counted.
            for (double v : dense) expected += v >= floor;
            ASSERT_EQ(A.nonzeros(), expected);
            // Row i occupies the entries from starts[i] up to, but not including, starts[i + 1].
            // Values are compared exactly, so both ways must arrive at the same double.
            for (int i = 0; i < A.size; ++i)
                for (std::size_t e = A.starts[i]; e < A.starts[i + 1]; ++e) {
                    EXPECT_EQ(A.values[e], dense[i * n + A.cols[e]]);
                    // The mirror of entry (i, j) must lie in column i. For an entry in row 2 and
                    // column 5, cols[mirror[e]] has to be 2.
                    EXPECT_EQ(A.cols[A.mirror[e]], i);
                    // The first entry of a row has no predecessor in that row. The strict order
                    // also rules out a cell stored twice, which the total count alone would not
                    // show.
                    if (e > A.starts[i]) {
                        EXPECT_LT(A.cols[e - 1], A.cols[e]);
                    }
                }
        }
    }
}

// Removal through the position index drops what the scan over every
// candidate drops, for the classic half-pixel square and wider peel-offs,
// with keypoints on top of each other and one at no finite position.
TEST(SparsePayoffs, RemovalByPositionDropsWhatTheFullScanDrops) {
    std::mt19937 gen(21);
    // b: a moved by 30 px, half of its descriptors nudged, so that the
    // candidates hold groups and strays.
    feature_set a = random_set(gen, 120, 16, 256), b = a;
    for (feature& f : b) {
        f.x += 30, f.y -= 10;
        // Odd keypoints lose up to 9 in one descriptor value; keypoint 17, for instance, changes
        // value 1. The clamp at 0 keeps the values within the byte range.
        if (f.index % 2) f.descr[f.index % 16] = std::max(0.0, f.descr[f.index % 16] - 9);
    }
    // This comes after b was copied from a, so the two keypoints coincide in the first image only.
    a[5].x = a[6].x, a[5].y = a[6].y;
    // Ordered comparisons with NaN are false, so this keypoint falls in no distance range, and the
    // index has to treat it as the scan does.
    b[9].x = std::nanf("");
    std::vector<association> c;
    std::ostringstream lines;
    create_candidates(a, b, 5, 2.0, 2.0, c, lines);
    for (association& x : c) set_similarity(x, a, b);
    const std::size_t n = c.size();
    ASSERT_GT(n, 50u) << lines.str();
    const std::vector<std::pair<int, int>> kept = {{0, 3}, {0, 17}, {1, 40}, {1, 41}, {1, 42}};
    // The locator is built once and serves all six runs. The matrices and the active flags are
    // built anew in each run, because the removal changes them.
    const candidate_locator locator(a, b, c);
    for (bool peel_off : {false, true}) {
        for (double r : {0.5, 12.0, 80.0}) {
            std::vector<double> dense(n * n, 0.0);
            fill_payoffs(c, a, b, 0.001, dense.data());
            ostrel::gt::sparse_payoffs A;
            std::vector<payoff_entry> scratch;
            fill_payoffs_sparse(c, a, b, 0.001, 1e-6, A, scratch);
            std::vector<bool> active_dense(n, true), active_sparse(n, true);
            // Each way gets its own copy of the radius, and the two must still be equal after the
            // calls.
            double r_dense = r, r_sparse = r;
            remove_group_neighbourhood(dense.data(), static_cast<int>(n), a, b, c, kept, 2, active_dense, peel_off,
                                       r_dense);
            remove_group_neighbourhood(A, locator, a, b, c, kept, 2, active_sparse, peel_off, r_sparse);
            SCOPED_TRACE(r);
            EXPECT_EQ(active_sparse, active_dense);
            EXPECT_EQ(r_sparse, r_dense);
            // At least one candidate must have gone; otherwise both ways could agree by removing
            // nothing.
            EXPECT_LT(std::count(active_dense.begin(), active_dense.end(), true), static_cast<long>(n));
            // Removed payoffs stay in the sparse structure as stored zeros, so the zero pattern is
            // what is compared. The loop follows the stored entries because dense payoffs under
            // the floor have no counterpart in A.
            for (int i = 0; i < A.size; ++i)
                for (std::size_t e = A.starts[i]; e < A.starts[i + 1]; ++e)
                    EXPECT_EQ(A.values[e] != 0, dense[i * n + A.cols[e]] != 0);
        }
    }
}

// A random symmetric game with a zero diagonal and the given density, dense and sparse.
void random_game(int n, double density, std::uint64_t seed, std::vector<double>& dense, ostrel::gt::sparse_payoffs& A) {
    ostrel::seeded_random_source rng(seed);
    dense.assign(static_cast<std::size_t>(n) * n, 0.0);
    ostrel::gt::mrand(dense.data(), n, 0.0, density, rng);
    // Only cells above the diagonal are collected, row by row: for three strategies (0,1), (0,2),
    // (1,2). The assembler gets one entry per pair and the symmetric half follows from it.
    std::vector<payoff_entry> upper;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (dense[i * n + j] != 0) upper.push_back(payoff_entry{i, j, dense[i * n + j]});
    A = ostrel::gt::sparse_payoffs();
    assemble_sparse_payoffs_reference(upper, n, A);
}

struct game_case {
    int n;
    double density;
    std::uint64_t seed;
};

TEST(SparseDynamics, ReachTheDenseSolversEquilibriumOnSmallGames) {
    const std::vector<game_case> cases = {{2, 1.0, 1},   {10, 0.5, 2},   {40, 0.2, 3},   {100, 0.05, 4},
                                          {300, 0.02, 5}, {300, 0.3, 6}, {1000, 0.01, 7}, {64, 1.0, 8}};
    // The last game drops from 1000 strategies to 64, so values left over from a larger game must
    // not affect a smaller one.
    ostrel::gt::sparse_dynamics_buffers buffers;  // reused across the games
    for (const game_case& c : cases) {
        std::vector<double> dense;
        ostrel::gt::sparse_payoffs A;
        random_game(c.n, c.density, c.seed, dense, A);
        ostrel::seeded_random_source rng(c.seed + 100);
        std::vector<double> x0(c.n);
        ostrel::gt::vrand(x0.data(), c.n, rng);
        // Both solvers overwrite their vector, so each gets a copy of the same start. A game can
        // have several equilibria, and a different start could lead to a different one.
        std::vector<double> xd = x0, xs = x0;
        const int steps_dense = ostrel::gt::iidyn(dense.data(), xd.data(), c.n, 1e-13, 200000, "");
        const int steps_sparse = ostrel::gt::iidyn_sparse(A, xs.data(), 1e-13, 200000, buffers);
        SCOPED_TRACE(c.n);
        // Using up all 200000 steps would mean a stop at the limit instead of at the tolerance,
        // and the comparison below would then say little.
        EXPECT_LT(steps_dense, 200000);
        EXPECT_LT(steps_sparse, 200000);
        double sum = 0;
        for (int i = 0; i < c.n; ++i) {
            EXPECT_NEAR(xs[i], xd[i], 1e-9) << i;
            // The set of surviving strategies must be identical. The tolerance above would let
            // 1e-10 pass for 0, but a strategy that died out in one solver has to be exactly zero
            // in the other.
            EXPECT_EQ(xs[i] > 0, xd[i] > 0) << i;
            EXPECT_GE(xs[i], 0.0);
            sum += xs[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

TEST(SparseDynamics, StopWithoutStrategiesOrSteps) {
    ostrel::gt::sparse_payoffs empty;
    // The row starts hold one entry more than there are strategies, so even an empty game has a
    // single 0. With no strategies a null vector is accepted.
    empty.starts.assign(1, 0);
    ostrel::gt::sparse_dynamics_buffers buffers;
    EXPECT_EQ(ostrel::gt::iidyn_sparse(empty, nullptr, 1e-6, 100, buffers), 0);
    std::vector<double> dense;
    ostrel::gt::sparse_payoffs A;
    random_game(5, 1.0, 3, dense, A);
    std::vector<double> x = {1, 2, 3, 4, 5};
    EXPECT_EQ(ostrel::gt::iidyn_sparse(A, x.data(), 1e-6, 0, buffers), 0);
    // Even with no steps allowed, the start is scaled to sum to 1: the values add up to 15, so the
    // last becomes 5/15.
    EXPECT_DOUBLE_EQ(x[4], 5.0 / 15.0);
}

struct pair_outcome_text {
    std::vector<std::pair<int, int>> matches;
    int n_groups;
    std::string lines;
};

// The random source, the sink and the carried state are new in each call, so the workspace is the
// only argument through which one run can influence the next. A null workspace means that nothing
// is reused.
pair_outcome_text run(const matcher_options& o, const feature_set& a, const feature_set& b, matcher_workspace* w,
                      std::uint64_t seed) {
    ostrel::seeded_random_source rng(seed);
    ostrel::buffered_sink sink;
    carried_state carried;
    pair_context ctx{o, image_pair{0, 1}, o.K_calib, o.K_calib, rng, sink, carried, nullptr};
    ctx.workspace = w;
    const pair_result r = match_image_pair(ctx, a, b, true);
    pair_outcome_text t;
    for (const feature_match_track& m : r.matches) t.matches.push_back({m.first, m.second});
    t.n_groups = r.n_groups;
    // Measured times differ from run to run, so "time: 0.012 sec" is replaced by "T" before texts
    // are compared. Error text is appended after all the normal output, so their interleaving is
    // not kept.
    t.lines = std::regex_replace(sink.out_text() + sink.err_text(), std::regex("time: [^ ]+ sec"), "T");
    return t;
}

TEST(ProductOptions, MatchTheSamplePairAsTheClassicOptionsDo) {
    const std::vector<feature_set> sets = sample_sets();
    std::size_t matched = 0;
    for_each_pair(static_cast<int>(sets.size()), [&](image_pair p, std::size_t k) {
        // Both option sets start from the same seed for a given pair, and the seed changes with k
        // from pair to pair.
        const pair_outcome_text classic = run(demo_options(false), sets[p.i], sets[p.j], nullptr, 7 + k);
        const pair_outcome_text product = run(product_matcher_options(demo_options(false)), sets[p.i], sets[p.j], nullptr, 7 + k);
        EXPECT_EQ(product.matches, classic.matches) << p.i << "," << p.j;
        EXPECT_EQ(product.n_groups, classic.n_groups);
        matched += classic.matches.size();
    });
    // Without this, two empty results for every pair would pass as agreement.
    EXPECT_GT(matched, 0u);
}

TEST(ProductOptions, ReusedWorkspaceGivesTheSamePairs) {
    const std::vector<feature_set> sets = sample_sets();
    ASSERT_GE(sets.size(), 3u);
    for (bool filter : {false, true}) {
        const matcher_options o = product_matcher_options(demo_options(filter));
        // Each fresh workspace serves a single run and gives the reference. The seeds are repeated
        // for the shared one, 11 for the first pair and 12 for the second, so only the reuse
        // differs.
        matcher_workspace fresh_a, fresh_b, shared;
        const pair_outcome_text a1 = run(o, sets[0], sets[1], &fresh_a, 11);
        const pair_outcome_text b1 = run(o, sets[1], sets[2], &fresh_b, 12);
        // One workspace through a larger pair and a smaller one, and back.
        const pair_outcome_text b2 = run(o, sets[1], sets[2], &shared, 12);
        const pair_outcome_text a2 = run(o, sets[0], sets[1], &shared, 11);
        const pair_outcome_text b3 = run(o, sets[1], sets[2], &shared, 12);
        EXPECT_EQ(a1.matches, a2.matches);
        EXPECT_EQ(a1.lines, a2.lines);
        EXPECT_EQ(b1.matches, b2.matches);
        EXPECT_EQ(b1.matches, b3.matches);
        EXPECT_EQ(b1.lines, b3.lines);
    }
}

TEST(ProductOptions, AreValidAndScaleTheStepLimit) {
    matcher_options o = product_matcher_options(demo_options(true));
    EXPECT_EQ(o.check(), "");
    EXPECT_EQ(o.dynamics_step_limit(10), 5000);
    // 20000 is 20 steps for each of 1000 candidates. That rate would give just 200 for 10
    // candidates, where the limit is 5000. The default options stay at 5000 even for 100000.
    EXPECT_EQ(o.dynamics_step_limit(1000), 20000);
    EXPECT_EQ(matcher_options().dynamics_step_limit(100000), 5000);
    o.payoff_floor = 0;
    EXPECT_NE(o.check(), "");
    // The options are rebuilt so that the zero floor set above cannot be what makes the next check
    // fail.
    o = product_matcher_options(demo_options(true));
    o.filter_confidence = 1.0;
    EXPECT_NE(o.check(), "");
}

}  // namespace

// The filter's per-round chance of an all-inlier draw against the draw
// itself enumerated: every ordered choice of five distinct groups (or, with
// four groups or fewer, of five groups with repetition), one match of each.
TEST(ProductPath, StratifiedChanceIsTheDrawsOwn) {
    const std::vector<std::vector<double>> cases = {
        {1.0, 1.0, 1.0, 1.0, 1.0},
        {0.9, 0.0, 1.0, 0.5, 0.25, 0.75},
        {1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {0.3, 0.6, 0.9, 0.2, 0.8, 0.7, 0.95},
        {0.5},
        {0.2, 0.8, 1.0},
        {1.0, 0.0, 0.5, 0.5},
    };
    for (const std::vector<double>& w : cases) {
        const int G = static_cast<int>(w.size());
        double sum = 0, count = 0;
        int c[5];
        // The recursion fills c[k] with each permitted group in turn. At depth five it adds the
        // product of the chosen groups' inlier shares, the chance that all five matches are
        // inliers.
        std::function<void(int)> draw = [&](int k) {
            if (k == 5) {
                double p = 1;
                for (int i = 0; i < 5; ++i) p *= w[c[i]];
                sum += p;
                count += 1;
                return;
            }
            for (int g = 0; g < G; ++g) {
                // With more than four groups, a group already in the first k places is skipped:
                // seven groups give 7 * 6 * 5 * 4 * 3 = 2520 draws, while three groups with
                // repetition give 3^5 = 243.
                if (G > 4 && std::find(c, c + k, g) != c + k) continue;
                c[k] = g;
                draw(k + 1);
            }
        };
        draw(0);
        // All enumerated draws are equally likely, so their plain mean is the chance. With five
        // pure groups out of ten, 120 of the 30240 ordered draws succeed, which is 1/252.
        EXPECT_NEAR(stratified_all_inlier_chance(w), sum / count, 1e-12) << G;
    }
    // Pure groups and groups of outliers: the pooled share would say 1/2^5.
    EXPECT_NEAR(stratified_all_inlier_chance({1, 1, 1, 1, 1, 0, 0, 0, 0, 0}), 1.0 / 252, 1e-12);
    // No groups is checked apart from the table, since the enumeration would count no draw and
    // divide zero by zero.
    EXPECT_EQ(stratified_all_inlier_chance({}), 0.0);
}
