// The matcher object: defaults, accessors, the pair loops and the pair index.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ostrel/exceptions.h"
#include "classic/pellanor.h"
#include "pellanor_test_access.h"
#include "classic/run_settings.h"

namespace {

// Writes each call down as text, in call order, so that a test can compare the whole sequence with
// one list.
class recording_progress : public ostrel::progress {
public:
    void reset() override { calls.push_back("reset"); }
    void set_min(int v) override { calls.push_back("min " + std::to_string(v)); }
    void set_max(int v) override { calls.push_back("max " + std::to_string(v)); }
    void update(int v) override { calls.push_back("update " + std::to_string(v)); }
    std::vector<std::string> calls;
};

std::vector<feature_set> empty_sets(int n) { return std::vector<feature_set>(n); }

}  // namespace

TEST(Matcher, Defaults) {
    const pellanor m;
    EXPECT_EQ(m.get_neighbors(), 5);
    EXPECT_EQ(m.get_quality_thresh_affine(), 0.7);
    EXPECT_EQ(m.get_quality_thresh_projective(), 0.7);
    EXPECT_EQ(m.get_payoff_lambda_affine(), 0.01);
    EXPECT_EQ(m.get_payoff_lambda_projective(), 0.01);
    EXPECT_EQ(m.get_max_n_groups(), 20);
    EXPECT_EQ(m.get_min_group_size(), 10);
    EXPECT_EQ(m.get_avg_payoff_thresh(), 0.6);
    EXPECT_EQ(m.get_dyn_toll(), 1e-13);
    EXPECT_EQ(m.get_dyn_max_iters(), 5000);
    EXPECT_EQ(m.get_filter_max_epi_dist(), 3.0);
    EXPECT_EQ(pellanor_test_access::radius(m), 15.0);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Row by row, the ones of the 3 x 3 identity stand at 0, 4 and 8.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(m.get_K_calib()[k], identity[k]);
}

TEST(Matcher, SetKCalibCopies) {
    pellanor m;
    double K[9] = {500, 0, 320, 0, 510, 240, 0, 0, 1};
    m.set_K_calib(K);
    // Changing the caller's array afterwards must not show in the matcher; otherwise entry 0 would
    // read 1 and entry 5 would read 2.
    K[0] = 1;
    K[5] = 2;
    EXPECT_EQ(m.get_K_calib()[0], 500);
    EXPECT_EQ(m.get_K_calib()[4], 510);
    EXPECT_EQ(m.get_K_calib()[5], 240);
}

TEST(Matcher, LoadFeatSets) {
    pellanor m;
    try {
        m.load_feat_sets(nullptr);
        // Reached only if nothing was thrown. FAIL records the failure and returns, so the handler
        // below is left to check the message.
        FAIL() << "expected null_pointer";
    } catch (const ostrel::null_pointer& e) {
        EXPECT_STREQ(e.what(), "Exception null_pointer caught: pellanor::load_feat_sets(): No feature sets");
    }
    std::vector<feature_set> sets = empty_sets(3);
    EXPECT_EQ(m.load_feat_sets(&sets), 3);
}

TEST(Matcher, PairIndex) {
    pellanor m;
    std::vector<feature_set> sets = empty_sets(3);
    m.load_feat_sets(&sets);
    // The index numbers the pairs i < j row by row and ignores the order of the arguments. An
    // image paired with itself, or an index outside 0 to 2, gives -1.
    const int cases[][3] = {{0, 1, 0}, {0, 2, 1}, {1, 2, 2}, {2, 1, 2}, {1, 0, 0},
                            {1, 1, -1}, {0, 3, -1}, {3, 0, -1}, {-1, 2, -1}, {2, -1, -1}};
    for (const auto& c : cases) EXPECT_EQ(pellanor_test_access::get_pair_index(m, c[0], c[1]), c[2]) << c[0] << c[1];

    std::vector<feature_set> five = empty_sets(5);
    // Loading again replaces the number of sets, on which the index depends: pair (1,2) is 2 with
    // three sets but 4 with five, since row 0 then holds four pairs.
    m.load_feat_sets(&five);
    int expected = 0;  // every pair of the row-by-row order
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) EXPECT_EQ(pellanor_test_access::get_pair_index(m, j, i), expected++);
}

TEST(Matcher, FewerThanTwoSetsLeaveTheResultAlone) {
    const std::string message =
        "[ERROR] pellanor::match(): At least two sets of features are required for feature matching.\n";
    for (int n : {-1, 0, 1}) {
        pellanor m;
        std::vector<feature_set> sets = empty_sets(n < 0 ? 0 : n);
        if (n >= 0) m.load_feat_sets(&sets);  // -1: never loaded
        std::ostringstream out, err;
        m.set_streams(out, err);

        // Filled beforehand so that a refused call which cleared or resized the result would be
        // noticed.
        std::vector<match_group> all(2, match_group(1, feature_match_track(4, 5)));
        recording_progress prog;
        EXPECT_FALSE(m.match(all, &prog, true));
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), message);
        EXPECT_EQ(all.size(), 2u);
        EXPECT_TRUE(prog.calls.empty());

        std::vector<std::vector<match_group>> grouped(1);
        std::ostringstream out2, err2;
        // New streams, because the old ones already hold the message of match() and the comparison
        // is for the exact text.
        m.set_streams(out2, err2);
        EXPECT_FALSE(m.match_grouped(grouped, nullptr, true));
        EXPECT_EQ(out2.str(), "");
        EXPECT_EQ(err2.str(), message);
        EXPECT_EQ(grouped.size(), 1u);
    }
}

TEST(Matcher, PairLoopReportsProgressAndClearsTracks) {
    pellanor m;
    std::vector<feature_set> sets(3, feature_set(1, feature(3.0f, 4.0f, 0)));
    sets[0][0].track_id = 7;
    sets[2][0].track_id = 9;
    m.load_feat_sets(&sets);
    std::ostringstream out, err;
    m.set_streams(out, err);

    recording_progress prog;
    // Longer than the three pairs on purpose: match() has to bring the result to one entry per
    // pair whatever its size was.
    std::vector<match_group> all(5);
    EXPECT_TRUE(m.match(all, &prog, true));
    EXPECT_EQ(all.size(), 3u);
    // Three pairs give a maximum of 4: one update per pair and a final one.
    EXPECT_EQ(prog.calls, (std::vector<std::string>{"min 0", "max 4", "reset", "update 1", "update 2", "update 3",
                                                    "update 4"}));
    // The ids set above on the caller's own vector are gone, so the matcher works on the loaded
    // sets themselves and they have to outlive the call.
    for (const feature_set& s : sets) EXPECT_FALSE(s[0].track_id);
    EXPECT_EQ(pellanor_test_access::n_tracks(m), 0);
    // Each pair line is followed by an empty line, in pair order.
    const std::string text = out.str();
    const std::size_t a = text.find("[0,1] 0 matches in 0 groups\n\n");
    const std::size_t b = text.find("[0,2] 0 matches in 0 groups\n\n");
    const std::size_t c = text.find("[1,2] 0 matches in 0 groups\n\n");
    EXPECT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // npos is the largest size, so b < c would also hold if the last line were missing; c
    // therefore needs its own check.
    EXPECT_NE(c, std::string::npos);

    // The grouped loop prints its pair lines without the empty line and runs with no reporter.
    std::ostringstream out2;
    m.set_streams(out2, err);
    std::vector<std::vector<match_group>> grouped;
    EXPECT_TRUE(m.match_grouped(grouped, nullptr, true));
    EXPECT_EQ(grouped.size(), 3u);
    EXPECT_NE(out2.str().find("[0,2] 0 matches in 0 groups\n"), std::string::npos);
    EXPECT_EQ(out2.str().find("groups\n\n"), std::string::npos);
}

TEST(RunSettings, ToleranceExponentAndFilterFlag) {
    struct settings_case {
        const char* dyn_toll;
        const char* filter;
        double tolerance;
        bool filtering;
    };
    // The tolerance is 10 to the minus the argument: "13" gives 1e-13 and "-2" gives 100. Text
    // after the number is ignored, so "3x" counts as 3, and "abc" counts as 0. Any filter number
    // other than 0 turns the filter on.
    const settings_case cases[] = {
        {"13", "0", 1e-13, false}, {"0", "abc", 1.0, false}, {"-2", "2", 100.0, true}, {"3x", "1", 1e-3, true}};
    for (const settings_case& c : cases) {
        const char* argv[] = {"pellanor", "l.txt", "m.txt", "20", "10", "5", "0.7", "0.01", "0.6", "5000",
                              c.dyn_toll, c.filter, "500", "320", "240", "2.5"};
        const run_settings s = parse_run_settings(const_cast<char**>(argv));
        EXPECT_EQ(s.filter_matches, c.filtering) << c.filter;
        pellanor m;
        configure_matcher(s, m);
        EXPECT_DOUBLE_EQ(m.get_dyn_toll(), c.tolerance) << c.dyn_toll;
        const double* K = m.get_K_calib();
        // The single focal length 500 fills both diagonal entries, with 320 and 240 as the centre.
        // With the filter off the same arguments are present but must not reach the matcher.
        if (c.filtering) {
            const double expected[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
            for (int k = 0; k < 9; ++k) EXPECT_EQ(K[k], expected[k]);
            EXPECT_EQ(m.get_filter_max_epi_dist(), 2.5);
        } else {
            EXPECT_EQ(K[0], 1);  // calibration stays the identity
            EXPECT_EQ(K[2], 0);
            EXPECT_EQ(m.get_filter_max_epi_dist(), 3.0);
        }
    }
}
