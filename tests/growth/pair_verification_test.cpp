// Pair verification refuses pairs of different scenes and pairs with too few
// matches; verification and growth repeat exactly on any thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "growth/pair_verification.h"
#include "growth_scene.h"
#include "io/input_files.h"
#include "matcher/pair_matcher.h"
#include "sample_data.h"

namespace {

// Groups at the demo settings, or at loose ones that let wrong groups through.
std::vector<match_group> demo_groups(image_pair p, bool loose = false) {
    matcher_options o;
    // The loose setting admits groups of three matches instead of five and lowers the payoff
    // threshold from 0.6 to 0.2.
    o.min_group_size = loose ? 3 : 5;
    o.avg_payoff_thresh = loose ? 0.2 : 0.6;
    o.payoff_lambda_affine = 0.001;
    // The seed depends on the pair alone, so a pair gets the same random stream whichever test
    // asks for its groups and in whatever order.
    ostrel::seeded_random_source rng(1000 + pair_index(4, p.i, p.j));
    ostrel::discarding_sink sink;
    carried_state carried;
    const pair_context ctx{o, p, nullptr, nullptr, rng, sink, carried, nullptr};
    return match_image_pair(ctx, sample_sets()[p.i], sample_sets()[p.j], true).groups;
}

// Equality is exact, with no tolerance on the matrix entries, and the matches must come in the
// same order. A NaN entry would make two results differ.
bool same(const verified_pair& a, const verified_pair& b) {
    // The sizes are compared first, so the loop over the matches below can index both lists with
    // one counter.
    if (a.accepted != b.accepted || a.reason != b.reason || a.matches.size() != b.matches.size() ||
        a.model.kind != b.model.kind || a.model.n_inliers != b.model.n_inliers)
        return false;
    for (int k = 0; k < 9; ++k)
        if (a.model.matrix[k] != b.model.matrix[k]) return false;
    for (std::size_t k = 0; k < a.matches.size(); ++k)
        if (a.matches[k].first != b.matches[k].first || a.matches[k].second != b.matches[k].second) return false;
    return true;
}

}  // namespace

// The four sample sets form 4 * 3 / 2 = 6 pairs and all are tried: two show the same scene, four
// do not. The verdict must be the same with and without growth.
TEST(GrowthVerification, PairsOfTheSampleAreKeptOrRefused) {
    ASSERT_EQ(sample_sets().size(), 4u);
    struct sample_case {
        image_pair pair;
        bool same_scene;
    };
    const sample_case cases[] = {{{0, 2}, true}, {{1, 3}, true}, {{0, 1}, false}, {{0, 3}, false},
                                 {{1, 2}, false}, {{2, 3}, false}};
    ostrel::discarding_sink log;
    for (const sample_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pair.i) + "," + std::to_string(c.pair.j));
        // Made once per pair, so the runs with and without growth start from identical groups.
        const std::vector<match_group> groups = demo_groups(c.pair);
        for (bool grow : {false, true}) {
            const verified_pair p = grow_and_verify(growth_options(), sample_sets()[c.pair.i],
                                                    sample_sets()[c.pair.j], groups, nullptr, nullptr, 7, grow, log);
            EXPECT_EQ(p.accepted, c.same_scene) << p.reason;
            if (c.same_scene) {
                EXPECT_GE(static_cast<int>(p.matches.size()), growth_options().min_matches);
                EXPECT_TRUE(p.reason.empty());
                // Without this check the growing run could pass on the group matches alone.
                if (grow) {
                    EXPECT_GT(p.n_grown, 0);
                }
            } else {
                EXPECT_TRUE(p.matches.empty());
                EXPECT_FALSE(p.reason.empty());
            }
        }
    }
}

TEST(GrowthVerification, WrongGroupsOfDifferentScenesAgreeOnNoModel) {
    // adamA and bookshB: at loose settings five small wrong groups, 15 matches
    // in all, enough to count, but no one geometry holds them.
    const std::vector<match_group> groups = demo_groups({0, 1}, true);
    std::size_t n = 0;
    for (const match_group& g : groups) n += g.size();
    // With fewer than 15 matches the pair would be refused for its count, and the model fit this
    // test is about would not decide the result.
    ASSERT_GE(n, 15u);
    ostrel::discarding_sink log;
    for (bool grow : {false, true}) {
        const verified_pair p =
            grow_and_verify(growth_options(), sample_sets()[0], sample_sets()[1], groups, nullptr, nullptr, 7, grow, log);
        EXPECT_FALSE(p.accepted);
        EXPECT_TRUE(p.matches.empty());
        // rfind from position 0 finds the text only at the very start, so this is a prefix test
        // that leaves the rest of the reason free.
        EXPECT_EQ(p.reason.rfind("no two-view model", 0), 0u) << p.reason;
    }
}

TEST(GrowthVerification, TooFewMatchesOrNoModelGetNothing) {
    // Keypoints at the true correspondences of a general scene, and as many
    // random pairs.
    const std::vector<point_match> truths = growth_scene::correspondences(growth_scene::general, 40, 40, 0.2, 21);
    feature_set from, to;
    // Keypoint k of both sets comes from correspondence k, so match (k, k) is right for k below
    // 40. Both ends get the same 128 values, and with only 80 keypoints the modulo never wraps, so
    // no two pairs share them.
    for (std::size_t k = 0; k < truths.size(); ++k) {
        const int i = static_cast<int>(k);
        from.push_back(growth_scene::keypoint(truths[k].x1, truths[k].y1, 2, 0, std::vector<double>(128, i % 256), i));
        to.push_back(growth_scene::keypoint(truths[k].x2, truths[k].y2, 2, 0, std::vector<double>(128, i % 256), i));
    }
    // The end is excluded: group_of(0, 7) holds the seven matches (0, 0) to (6, 6).
    auto group_of = [](int begin, int end) {
        match_group g;
        for (int k = begin; k < end; ++k) g.emplace_back(k, k);
        return g;
    };
    struct verification_case {
        const char* name;
        std::vector<match_group> groups;
        bool accepted;
        const char* reason;
    };
    // The count is taken over all groups together: 7 + 7 = 14 is refused and 8 + 7 = 15 passes.
    // The last two rows have 40 and 30 matches, enough to count, so they must fail on the model
    // instead.
    const verification_case cases[] = {
        {"14 group matches", {group_of(0, 7), group_of(7, 14)}, false, "only 14 group matches (fewer than 15)"},
        {"15 group matches", {group_of(0, 8), group_of(8, 15)}, true, ""},
        {"no group", {}, false, "only 0 group matches (fewer than 15)"},
        {"random pairs only", {group_of(40, 80)}, false, "no two-view model"},
        {"10 true matches among random ones", {group_of(0, 10), group_of(40, 60)}, false, "no two-view model"},
    };
    ostrel::discarding_sink log;
    for (const verification_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool grow : {false, true}) {
            const verified_pair p = grow_and_verify(growth_options(), from, to, c.groups, nullptr, nullptr, 3, grow, log);
            EXPECT_EQ(p.accepted, c.accepted);
            EXPECT_EQ(p.reason.rfind(c.reason, 0), 0u) << p.reason;
            if (!c.accepted) {
                EXPECT_TRUE(p.matches.empty());
            }
        }
    }
}

TEST(GrowthVerification, SameResultOnEveryThread) {
    const image_pair pairs[] = {{0, 2}, {1, 3}};
    for (const image_pair& pair : pairs) {
        const std::vector<match_group> groups = demo_groups(pair);
        const feature_set& from = sample_sets()[pair.i];
        const feature_set& to = sample_sets()[pair.j];
        ostrel::discarding_sink log;
        const verified_pair alone = grow_and_verify(growth_options(), from, to, groups, nullptr, nullptr, 42, true, log);
        ASSERT_TRUE(alone.accepted) << alone.reason;
        // Growth has to add something here, or the comparison below would say nothing about it.
        ASSERT_GT(alone.n_grown, 0);

        const int n_threads = 6;
        // Sized before the threads start, so each one writes its own element and no reallocation
        // or lock is involved.
        std::vector<verified_pair> results(n_threads);
        std::vector<std::thread> threads;
        // The index t is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        for (int t = 0; t < n_threads; ++t)
            threads.emplace_back([&, t] {
                // A sink for each thread keeps the log from being shared between them.
                ostrel::discarding_sink own_log;
                results[t] = grow_and_verify(growth_options(), from, to, groups, nullptr, nullptr, 42, true, own_log);
            });
        // All threads must finish before their results are read, and destroying a thread that is
        // still joinable would end the program.
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < n_threads; ++t) EXPECT_TRUE(same(alone, results[t])) << "thread " << t;
    }
}
