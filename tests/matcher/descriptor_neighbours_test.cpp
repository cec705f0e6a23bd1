// The byte candidate search records the nearest two keypoints of both sets as
// a descriptor scan finds them, and growth from those tables equals growth
// from its own scans.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "matcher/candidate_buffers.h"
#include "cli_support.h"
#include "io/descriptor_neighbours.h"
#include "growth/match_growth.h"
#include "growth/pair_verification.h"
#include "io/input_files.h"
#include "matcher/nearest_columns.h"
#include "ostrel/random_source.h"
#include "matcher/pair_matcher.h"
#include "matcher/pellanor_candidates.h"
#include "sample_data.h"

namespace {

// n keypoints with D descriptor values from 0 ... levels - 1: few levels give
// many equal distances.
feature_set random_set(std::mt19937& gen, int n, int D, int levels) {
    std::uniform_int_distribution<int> value(0, levels - 1);
    std::uniform_real_distribution<float> pos(0, 500);
    feature_set set;
    for (int k = 0; k < n; ++k) {
        feature f(pos(gen), pos(gen), k);
        f.scale = 2;
        for (int d = 0; d < D; ++d) f.descr.push_back(value(gen));
        set.push_back(f);
    }
    return set;
}

descriptor_neighbours search(const feature_set& a, const feature_set& b) {
    std::vector<association> candidates;
    std::ostringstream lines;
    candidate_buffers buffers;
    descriptor_neighbours found;
    create_candidates_bytes(a, b, 5, 2.0, 2.0, candidates, lines, buffers, &found);
    return found;
}

// Every row of `table` against descriptor_table::nearest_two of its keypoint
// of `queries` among `targets`.
void expect_scan_results(const nearest_two_table& table, const feature_set& queries, const feature_set& targets,
                         std::size_t D, const char* side) {
    ASSERT_EQ(table.size(), queries.size()) << side;
    const descriptor_table scan(targets, D);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        int first, second;
        double d_first, d_second;
        scan.nearest_two(queries[i], first, d_first, second, d_second);
        EXPECT_EQ(table.first[i], first) << side << " " << i;
        EXPECT_EQ(table.second[i], second) << side << " " << i;
        EXPECT_EQ(table.d_first[i], d_first) << side << " " << i;
        EXPECT_EQ(table.d_second[i], d_second) << side << " " << i;
    }
}

bool same_matches(const match_group& a, const match_group& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].first != b[k].first || a[k].second != b[k].second) return false;
    return true;
}

}  // namespace

TEST(DescriptorNeighbours, RecordedTablesAreTheNearestTwoOfAScan) {
    const struct {
        int n_from, n_to, D, levels;
    } cases[] = {
        {61, 45, 128, 256},  // SIFT-like; counts off the vector widths
        {40, 37, 16, 2},     // equal distances everywhere: ties to the lower index
        {9, 23, 5, 3},       // a short odd length
        {1, 9, 128, 256},    // one source: every target has no second source
        {9, 1, 128, 256},    // one target: no source has a second target
        {1, 1, 8, 256},
        {12, 30, 128, 1},    // every distance 0
    };
    std::mt19937 gen(17);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_from) + " x " + std::to_string(c.n_to) + ", " + std::to_string(c.levels) +
                     " levels");
        feature_set a = random_set(gen, c.n_from, c.D, c.levels);
        feature_set b = random_set(gen, c.n_to, c.D, c.levels);
        // Exact copies across the sets and within each.
        if (c.n_to > 3 && c.n_from > 2) b[3].descr = a[2].descr, b[c.n_to - 1].descr = a[2].descr;
        if (c.n_from > 5) a[5].descr = a[1].descr;
        const descriptor_neighbours found = search(a, b);
        ASSERT_TRUE(found.fits(a.size(), b.size(), c.D));
        expect_scan_results(found.of_from, a, b, c.D, "from");
        expect_scan_results(found.of_to, b, a, c.D, "to");
    }
}

TEST(DescriptorNeighbours, NothingIsRecordedWithoutExactByteDistances) {
    const struct {
        const char* what;
        int n_from, n_to;
        double value;  // given to a[0].descr[1]; -1: none
        bool longer;   // a later descriptor longer than the first
    } cases[] = {
        {"a value that is not a byte", 20, 20, 0.5, false},
        {"a value above 255", 20, 20, 300, false},
        {"a descriptor longer than the first", 20, 20, -1, true},
        {"no target", 20, 0, -1, false},
    };
    std::mt19937 gen(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        feature_set a = random_set(gen, c.n_from, 32, 256), b = random_set(gen, c.n_to, 32, 256);
        if (c.value >= 0) a[0].descr[1] = c.value;
        if (c.longer) b[4].descr.push_back(7);
        descriptor_neighbours found;
        found.length = 32;  // left from an earlier pair
        found.of_from.resize(a.size());
        std::vector<association> candidates;
        std::ostringstream lines;
        candidate_buffers buffers;
        create_candidates_bytes(a, b, 5, 2.0, 2.0, candidates, lines, buffers, &found);
        EXPECT_FALSE(found.recorded());
        EXPECT_EQ(found.of_from.size(), 0u);
        EXPECT_EQ(found.of_to.size(), 0u);
    }
}

TEST(DescriptorNeighbours, VectorisedColumnUpdateGivesThePlainResults) {
    std::mt19937 gen(29);
    std::uniform_int_distribution<int> distance(0, 6);  // many ties
    for (std::size_t n : {1, 7, 8, 13, 40}) {
        nearest_columns fast, plain;
        fast.reset(n);
        plain.reset(n);
        int row = 0;
        for (std::size_t block : {4, 4, 3, 1, 4, 2}) {
            std::vector<std::int32_t> rows(block * n);
            for (std::int32_t& d : rows) d = distance(gen);
            see_distance_rows(fast, rows.data(), block, row);
            see_distance_rows_plain(plain, rows.data(), block, row);
            row += static_cast<int>(block);
        }
        EXPECT_EQ(fast.first, plain.first) << n;
        EXPECT_EQ(fast.second, plain.second) << n;
        EXPECT_EQ(fast.d_first, plain.d_first) << n;
        EXPECT_EQ(fast.d_second, plain.d_second) << n;
    }
}

// The adam pair of the sample through the product matcher: the tables reach
// the pair's result, and growth from them grows exactly what its scans grow.
// Tables of another pair do not fit and leave growth to its scans.
TEST(DescriptorNeighbours, GrowthFromTheRecordedTablesEqualsGrowthFromScans) {
    const feature_set& a = sample_sets()[0];
    const feature_set& b = sample_sets()[2];
    matcher_options o = product_matcher_options(matcher_options());
    o.min_group_size = 5;
    o.avg_payoff_thresh = 0.6;
    o.payoff_lambda_affine = 0.001;
    ostrel::seeded_random_source rng(1);
    ostrel::discarding_sink sink;
    carried_state carried;
    const pair_context ctx{o, image_pair{0, 2}, nullptr, nullptr, rng, sink, carried, nullptr};
    const pair_result r = match_image_pair(ctx, a, b, true);
    ASSERT_TRUE(r.neighbours.fits(a.size(), b.size(), 128));
    const descriptor_neighbours other = search(sample_sets()[1], sample_sets()[3]);
    ASSERT_TRUE(other.recorded());

    for (bool both_ways : {true, false}) {
        SCOPED_TRACE(both_ways ? "both ways" : "one way");
        growth_options g;
        g.grow_both_ways = both_ways;
        const verified_pair scanned = grow_and_verify(g, a, b, r.groups, nullptr, nullptr, 5, true, sink);
        ASSERT_TRUE(scanned.accepted) << scanned.reason;
        EXPECT_GT(scanned.n_grown, 0);
        const verified_pair shared = grow_and_verify(g, a, b, r.groups, nullptr, nullptr, 5, true, sink, &r.neighbours);
        EXPECT_EQ(shared.n_grown, scanned.n_grown);
        EXPECT_TRUE(same_matches(shared.matches, scanned.matches));
        const verified_pair misfit = grow_and_verify(g, a, b, r.groups, nullptr, nullptr, 5, true, sink, &other);
        EXPECT_TRUE(same_matches(misfit.matches, scanned.matches));
    }
}
