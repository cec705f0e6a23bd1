// Matching pairs independently: each pair is a function of its inputs, its
// random source and its sink, so pairs matched at the same time on threads
// give exactly what they give one after another.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "matcher/pair_matcher.h"
#include "sample_data.h"

namespace {

// Holds what one pair's run leaves behind in a form that two runs can compare: the matches in
// order, the group count and both streams' text, with the timings in `out` already replaced.
struct pair_run {
    match_group matches;
    int n_groups = 0;
    std::string out;
    std::string err;
};

pair_run run_pair(const matcher_options& o, const std::vector<feature_set>& sets, image_pair p) {
    // The seed follows from the pair and the number of sets, not from when the pair runs, so both
    // runs of a pair draw the same random numbers. The sink and carried state are also new for
    // each call.
    ostrel::seeded_random_source rng(1000 + pair_index(static_cast<int>(sets.size()), p.i, p.j));
    ostrel::buffered_sink sink;
    carried_state carried;
    const pair_context ctx{o, p, o.K_calib, o.K_calib, rng, sink, carried, nullptr};
    pair_result r = match_image_pair(ctx, sets[p.i], sets[p.j], true);
    // Timings are the only part of the lines that may differ between runs.
    const std::regex timing("convergence time: [^ ]+ sec\\.");
    return pair_run{r.matches, r.n_groups, std::regex_replace(sink.out_text(), timing, "T"), sink.err_text()};
}

void expect_same(const pair_run& a, const pair_run& b, image_pair p) {
    // Ends this helper when the counts differ, since the loop would otherwise index past the end
    // of a shorter `b`.
    ASSERT_EQ(a.matches.size(), b.matches.size()) << p.i << "," << p.j;
    for (std::size_t k = 0; k < a.matches.size(); ++k) {
        EXPECT_EQ(a.matches[k].first, b.matches[k].first);
        EXPECT_EQ(a.matches[k].second, b.matches[k].second);
    }
    EXPECT_EQ(a.n_groups, b.n_groups);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
}

}  // namespace

TEST(PairMatcher, PairsOnThreadsMatchPairsInSequence) {
    const std::vector<feature_set> sets = sample_sets();
    ASSERT_EQ(sets.size(), 4u);
    for (bool filter : {false, true}) {
        const matcher_options o = demo_options(filter);
        std::vector<image_pair> pairs;
        for_each_pair(4, [&](image_pair p, std::size_t) { pairs.push_back(p); });

        std::vector<pair_run> sequential;
        for (image_pair p : pairs) sequential.push_back(run_pair(o, sets, p));

        // Sized before the threads start, so that each writes its own element and the vector never
        // reallocates under them. The lambda takes `k` by value because the loop goes on changing
        // it.
        std::vector<pair_run> threaded(pairs.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < pairs.size(); ++k)
            threads.emplace_back([&, k] { threaded[k] = run_pair(o, sets, pairs[k]); });
        for (std::thread& t : threads) t.join();

        std::size_t total = 0;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            expect_same(sequential[k], threaded[k], pairs[k]);
            total += sequential[k].matches.size();
        }
        EXPECT_GT(total, 50u) << "the sample's true pairs should match";
        // Two empty texts would compare equal, so this shows that there was output to compare.
        EXPECT_NE(sequential[0].out.find("average payoff"), std::string::npos) << "lines go to the pair's sink";
    }
}
