/*
 * Runs the affine matching of one image pair on synthetic keypoints whose groups are known
 * beforehand, and checks the groups, the console and error text and the random draws. two_scenes
 * supplies most of the keypoints, lcg_source counts the draws, and the AffineMatching fixture
 * joins both to one matcher, whose run() empties the captured streams and returns an
 * extraction_run. Settings stay on that matcher between runs, so the order of setters and runs
 * within a test matters. Two tests do without the fixture: one calls the removal step on a
 * hand-built payoff matrix, the other compares the match files of two program runs.
 */
#include <gtest/gtest.h>


#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "classic/pellanor.h"
#include "matcher/pellanor_association.h"
#include "pellanor_test_access.h"


namespace {

// Reproducible draws that are counted.
class lcg_source : public ostrel::seeded_random_source {
public:
    explicit lcg_source(std::uint32_t seed) : ostrel::seeded_random_source(seed) {}
    // Counts the call and then delegates, so the numbers drawn are those of the plain seeded
    // source and counting cannot change a result.
    int next() override {
        ++draws;
        return ostrel::seeded_random_source::next();
    }
    int draws = 0;
};

feature make_feature(double x, double y, double scale, double ori, std::vector<double> descr, int index) {
    feature f(static_cast<float>(x), static_cast<float>(y), index);
    f.scale = static_cast<float>(scale);
    f.ori = static_cast<float>(ori);
    f.descr = std::move(descr);
    return f;
}

// Two scenes related by two different similarities: sources 0-19 on a 5 x 4
// grid map by scale 1.2, rotation 0.3 and a shift; sources 20-31 on a 4 x 3
// grid by a plain shift; sources 32-35 have no counterpart. Target k is the
// image of source k, with a descriptor one or two units away, so each source's
// nearest target is its own and no other target comes close.
struct two_scenes {
    feature_set from, to;

    // Component m is (37k + 11m) mod 50, times 10; k = 1 starts 370, 480, 90. Since 37 and 50
    // share no factor, two different k below 50 differ by at least 10 in every component, far more
    // than the changes of 1 made to the targets.
    static std::vector<double> descriptor(int k) {
        std::vector<double> d(8);
        for (int m = 0; m < 8; ++m) d[m] = ((k * 37 + m * 11) % 50) * 10;
        return d;
    }

    two_scenes() {
        const double c = std::cos(0.3), s = std::sin(0.3);
        for (int k = 0; k < 32; ++k) {
            double sx, sy, tx, ty, sscale = 2, tscale = 2, sori = 0.1, tori = 0.1;
            // Column and row come from the remainder and quotient by the grid width: k = 7 is
            // column 2, row 1, so the source lies at (120, 80) and its target near (159.2, 154.3).
            if (k < 20) {
                sx = 40 + 40 * (k % 5);
                sy = 40 + 40 * (k / 5);
                tx = 1.2 * (c * sx - s * sy) + 50;
                ty = 1.2 * (s * sx + c * sy) + 20;
                // Scale and orientation have to follow the same similarity as the position, 2 *
                // 1.2 = 2.4 and 0.1 + 0.3 = 0.4, or the keypoints would contradict the map that
                // their coordinates describe.
                tscale = 2.4;
                tori = 0.4;
            } else {
                sx = 300 + 40 * ((k - 20) % 4);
                sy = 250 + 40 * ((k - 20) / 4);
                tx = sx + 100;
                ty = sy + 100;
            }
            std::vector<double> td = descriptor(k);
            // k = 2 raises component 2 alone, for a Euclidean distance of 1; k = 3 raises
            // components 3 and 4, for a distance of sqrt(2).
            td[k % 8] += 1;
            if (k % 3 == 0) td[(k + 1) % 8] += 1;
            from.push_back(make_feature(sx, sy, sscale, sori, descriptor(k), k));
            to.push_back(make_feature(tx, ty, tscale, tori, td, k));
        }
        // Descriptor values of 1032 to 1035 lie far above the largest target value, 491, so none
        // of these sources resembles a target.
        for (int k = 32; k < 36; ++k)
            from.push_back(make_feature(20 + 5 * k, 400, 1, 0, std::vector<double>(8, 1000 + k), k));
    }
};

struct extraction_run {
    std::vector<match_group> groups;
    // Starts at -1, a value no run should report, so a check for 0 passes only if the call really
    // wrote the count.
    int count = -1;
    std::string out, err;
};

// The console text with the timing of each solve blanked out.
std::string without_timings(const std::string& text) {
    // Matches one token without blanks between the fixed words, so the iteration count on the same
    // line stays comparable.
    static const std::regex timing("convergence time: [^ ]+ sec\\.");
    return std::regex_replace(text, timing, "convergence time: T sec.");
}

}  // namespace

// GoogleTest builds a new fixture object for each test, so each starts with default settings and
// with the random source at seed 1.
class AffineMatching : public ::testing::Test {
protected:
    two_scenes scene;
    pellanor m;
    std::ostringstream out, err;
    lcg_source rng{1};

    AffineMatching() {
        m.set_streams(out, err);
        m.set_random_source(rng);
    }

    extraction_run run(const feature_set& from, const feature_set& to, bool peel_off = true) {
        extraction_run r;
        // Emptied first so that the result holds the text of this run alone. The random source is
        // not rewound: a second run in the same test continues its sequence. The numbers 3 and 7
        // come back as the tag [3,7] in the messages.
        out.str("");
        err.str("");
        pellanor_test_access::match_affine(m, from, to, 3, 7, r.groups, r.count, peel_off);
        r.out = without_timings(out.str());
        r.err = err.str();
        return r;
    }
    extraction_run run(bool peel_off = true) { return run(scene.from, scene.to, peel_off); }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> ls;
        std::istringstream in(text);
        // getline drops the line ends, keeps empty lines and adds none after a final newline, so
        // the size is the number of lines printed.
        for (std::string l; std::getline(in, l);) ls.push_back(l);
        return ls;
    }
};

TEST_F(AffineMatching, ExtractsBothGroupsThenStops) {
    const extraction_run r = run();
    ASSERT_EQ(r.groups.size(), 2u);
    ASSERT_EQ(r.groups[0].size(), 20u);
    ASSERT_EQ(r.groups[1].size(), 12u);
    EXPECT_EQ(r.count, 32);
    for (int k = 0; k < 32; ++k) {
        const feature_match_track& t = k < 20 ? r.groups[0][k] : r.groups[1][k - 20];
        EXPECT_EQ(t.first, k);  // ascending candidate order
        EXPECT_EQ(t.second, k);
        EXPECT_FALSE(t.track_id);
    }
    const std::vector<std::string> ls = lines(r.out);
    // Three opening lines, then three lines for each of three passes. The first two passes print
    // the solve, the payoff and the matches found; the last prints the exit condition in place of
    // the matches.
    ASSERT_EQ(ls.size(), 3u + 3 * 3);
    // 32 candidates against a ceiling of 36 sources times the default 5 neighbours.
    EXPECT_EQ(ls[2], "32 <= 180");
    EXPECT_TRUE(std::regex_match(ls[3], std::regex(R"(\(0\) iidyn: \d+ iterations, convergence time: T sec\.)")))
        << ls[3];
    EXPECT_EQ(ls[4], "(0) average payoff = 0.95");  // a clique of 20 at its centre: 1 - 1/20
    EXPECT_EQ(ls[5], "(0) matches found: 20");
    // The same rule for the group of 12: 1 - 1/12 = 0.916667.
    EXPECT_EQ(ls[7], "(1) average payoff = 0.916667");
    EXPECT_EQ(ls[8], "(1) matches found: 12");
    EXPECT_EQ(ls[10], "(2) average payoff = 0");  // every candidate has been peeled off
    EXPECT_EQ(ls[11], "[3,7] exit condition: average payoff below threshold (0 < 0.6)");
    EXPECT_TRUE(r.err.empty());
}

TEST_F(AffineMatching, MinimumGroupSize) {
    // The limit is inclusive: 12 keeps the group of 12, 13 drops it, and 21 drops the group of 20
    // as well.
    struct {
        int min_size;
        std::vector<std::size_t> sizes;
        bool skip_line;
    } cases[] = {{12, {20, 12}, false}, {13, {20}, true}, {21, {}, true}};
    for (const auto& c : cases) {
        m.set_min_group_size(c.min_size);
        const extraction_run r = run();
        std::vector<std::size_t> sizes;
        int total = 0;
        for (const match_group& g : r.groups) {
            sizes.push_back(g.size());
            total += static_cast<int>(g.size());
        }
        EXPECT_EQ(sizes, c.sizes) << c.min_size;
        // The count covers kept groups only; with a limit of 13 it is 20, not 32.
        EXPECT_EQ(r.count, total);
        const std::string skip = "[3,7] few matches (< " + std::to_string(c.min_size) + "), skipping...";
        EXPECT_EQ(r.out.find(skip) != std::string::npos, c.skip_line) << r.out;
        // A dropped group's neighbourhood is removed all the same: the next pass
        // finds the other group, never the same one again.
        EXPECT_NE(r.out.find("(1) matches found: 12"), std::string::npos);
    }
}

TEST_F(AffineMatching, OnePassRemovesNothing) {
    m.set_max_n_groups(1);
    const extraction_run r = run(false);
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.count, 20);
    // A removal without peel-off would have set the half-width to 0.5, so the untouched default of
    // 15 shows that the last allowed pass skips the removal.
    EXPECT_EQ(pellanor_test_access::radius(m), 15.0);  // no removal ran
    EXPECT_EQ(r.out.find("exit condition"), std::string::npos);
}

TEST_F(AffineMatching, ExitTestComesBeforeSelection) {
    // Just above the 0.95 that the first group reaches, so the first pass already fails the payoff
    // test.
    m.set_avg_payoff_thresh(0.96);
    const extraction_run r = run();
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.count, 0);
    EXPECT_NE(r.out.find("[3,7] exit condition: no good strategies at the first iteration (avg payoff: 0.95 < 0.96)"),
              std::string::npos);
    EXPECT_EQ(r.out.find("matches found"), std::string::npos);
}

TEST_F(AffineMatching, WithoutPeelOffOnlyTheGroupsOwnKeypointsGo) {
    const extraction_run r = run(false);
    EXPECT_EQ(pellanor_test_access::radius(m), 0.5);
    EXPECT_EQ(r.count, 32);
}

TEST_F(AffineMatching, EmptySetsAndEmptyGames) {
    // Called directly and not through run(), because prefilled arguments are needed: the early
    // return must overwrite the 9 in count but leave the group already in kept.
    std::vector<match_group> kept(1, match_group(1, feature_match_track(4, 5)));
    int count = 9;
    pellanor_test_access::match_affine(m, feature_set(), scene.to, 0, 1, kept, count, true);
    EXPECT_EQ(out.str(), "[WARNING] Matching with an empty feature set\n");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kept.size(), 1u);  // left as it was

    // A single source keypoint: no candidates, an empty game with payoff 0.
    const feature_set one(scene.from.begin(), scene.from.begin() + 1);
    extraction_run r = run(one, scene.to);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.groups.empty());
    // Both lines are searched as one string, so nothing may be printed between the payoff and the
    // exit condition.
    EXPECT_NE(r.out.find("(0) average payoff = 0\n[3,7] exit condition: no good strategies at the first iteration "
                         "(avg payoff: 0 < 0.6)"),
              std::string::npos);

    // Every candidate shares the single target: all payoffs 0.
    const feature_set one_target(scene.to.begin(), scene.to.begin() + 1);
    r = run(scene.from, one_target);
    EXPECT_TRUE(r.groups.empty());
    EXPECT_NE(r.out.find("(0) average payoff = 0\n"), std::string::npos);

    // With a threshold of 0 an empty game passes the payoff test; extraction
    // stops because no candidate is left, however many groups are allowed.
    m.set_avg_payoff_thresh(0.0);
    m.set_max_n_groups(1000000000);
    r = run(one, scene.to);
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.count, 0);
    const std::vector<std::string> ls = lines(r.out);
    // Three opening lines, the two of a single solve and the exit line: one pass ran and selected
    // nothing.
    ASSERT_EQ(ls.size(), 3u + 2 + 1);
    EXPECT_EQ(ls[5], "[3,7] exit condition: no candidates left");
}

TEST_F(AffineMatching, OversizedMatricesAreRefusedForThePair) {
    // Eight hub sources, each with sixteen targets at descriptor distance 1,
    // and two far outliers: 128 candidates from 10 x 128 keypoints.
    feature_set from, to;
    for (int h = 0; h < 8; ++h) {
        std::vector<double> hub(8, 0.0);
        hub[0] = 1000.0 * h;
        from.push_back(make_feature(10 * h, 0, 1, 0, hub, h));
        // m / 2 picks the component and the parity of m the sign: m = 4 lowers component 2 by 1, m
        // = 5 raises it. Eight components with two signs make sixteen targets. This m hides the
        // fixture's matcher inside the loop.
        for (int m = 0; m < 16; ++m) {
            std::vector<double> d = hub;
            d[m / 2] += m % 2 ? 1 : -1;
            to.push_back(make_feature(10 * h, m, 1, 0, d, static_cast<int>(to.size())));
        }
    }
    for (int k = 8; k < 10; ++k) from.push_back(make_feature(0, 50, 1, 0, std::vector<double>(8, 1e5), k));
    // All sixteen targets of a hub are equally near, so sixteen neighbours are needed to get 8 *
    // 16 = 128 candidates.
    m.set_neighbors(16);
    // One byte less than the payoff matrix needs. The 10 x 128 distance matrix is much smaller and
    // still passes, so the refusal comes from the payoffs.
    m.set_max_payoff_bytes(128 * 128 * sizeof(double) - 1);
    extraction_run r = run(from, to);
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.count, 0);
    // rfind with position 0 can only match at the start, which makes this a prefix test; the end
    // of the message is left open.
    EXPECT_EQ(r.err.rfind("[ERROR] pellanor::match_affine(): pair [3,7]: the payoff matrix of 128 x 128", 0), 0u)
        << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u);
    EXPECT_NE(r.out.find("128 <= 160"), std::string::npos);
    EXPECT_EQ(r.out.find("iidyn"), std::string::npos);
    // A matrix of exactly the limit is allowed.
    m.set_max_payoff_bytes(128 * 128 * sizeof(double));
    EXPECT_TRUE(run(from, to).err.empty());

    m.set_neighbors(5);
    // Here the distances are the larger matrix, 36 * 32 = 1152 values against 32 * 32 = 1024
    // payoffs, so they are what exceeds the limit, and the refusal comes before any console
    // output.
    m.set_max_payoff_bytes(36 * 32 * sizeof(double) - 1);  // nor the distances of 36 x 32 keypoints
    r = run();
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.err.rfind("[ERROR] pellanor::match_affine(): pair [3,7]: the descriptor distance matrix", 0), 0u)
        << r.err;
    EXPECT_TRUE(r.out.empty());
    // Enough for either matrix but not for their sum, so the limit holds for each matrix
    // separately.
    m.set_max_payoff_bytes(36 * 32 * sizeof(double));
    EXPECT_EQ(run().count, 32);
}

TEST_F(AffineMatching, ShortDescriptorsAreRefusedForThePair) {
    feature_set to = scene.to;
    // One short keypoint among 32 is enough to refuse the whole pair.
    to[5].descr.resize(3);
    const extraction_run r = run(scene.from, to);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.groups.empty());
    EXPECT_EQ(r.err,
              "[ERROR] pellanor::match_affine(): pair [3,7]: a keypoint has fewer than 8 descriptor values; no "
              "matches for this pair\n");
}

TEST_F(AffineMatching, SameDrawsSameGroups) {
    const extraction_run a = run();
    // 96 draws for the whole run, though the solver runs three times: the perturbation is made
    // once per pair, not once per pass.
    EXPECT_EQ(rng.draws, 3 * 32);  // three draws per perturbation step, n steps

    // A second matcher with its own source, because the fixture's source has already given 96
    // numbers and would continue from there.
    pellanor other;
    std::ostringstream o, e;
    lcg_source same_seed(1);
    other.set_streams(o, e);
    other.set_random_source(same_seed);
    extraction_run b;
    pellanor_test_access::match_affine(other, scene.from, scene.to, 3, 7, b.groups, b.count, true);
    EXPECT_EQ(without_timings(o.str()), a.out);
    ASSERT_EQ(b.groups.size(), a.groups.size());
    for (std::size_t g = 0; g < a.groups.size(); ++g) {
        ASSERT_EQ(b.groups[g].size(), a.groups[g].size());
        for (std::size_t k = 0; k < a.groups[g].size(); ++k) {
            EXPECT_EQ(b.groups[g][k].first, a.groups[g][k].first);
            EXPECT_EQ(b.groups[g][k].second, a.groups[g][k].second);
        }
    }
}

TEST(PeelOff, OpenSquaresAroundTheGroupsKeypoints) {
    // Candidate k pairs source k with target k; candidate 0 is the new group.
    const feature_set f1 = {
        make_feature(100, 100, 1, 0, {}, 0),
        make_feature(114.9, 85.1, 1, 0, {}, 1),  // inside the source square
        make_feature(115, 100, 1, 0, {}, 2),     // on its edge: kept
        make_feature(100, 116, 1, 0, {}, 3),     // outside
        make_feature(300, 300, 1, 0, {}, 4),     // far, but its target is close
        make_feature(101, 101, 1, 0, {}, 5),     // inside, already inactive
    };
    const feature_set f2 = {
        make_feature(50, 50, 1, 0, {}, 0),   make_feature(400, 10, 1, 0, {}, 1), make_feature(400, 60, 1, 0, {}, 2),
        make_feature(400, 110, 1, 0, {}, 3), make_feature(60, 40, 1, 0, {}, 4),  make_feature(400, 210, 1, 0, {}, 5),
    };
    std::vector<association> as;
    for (int k = 0; k < 6; ++k) as.push_back(association(k, k));
    const int n = 6;
    boost::shared_array<double> A(new double[n * n]);
    // In a row-by-row n x n matrix the diagonal lies at multiples of n + 1, here 0, 7, 14 and so
    // on; every other payoff starts at 1, so a cleared entry shows.
    for (int k = 0; k < n * n; ++k) A[k] = k % (n + 1) == 0 ? 0 : 1;
    std::vector<bool> active = {true, true, true, true, true, false};
    const std::vector<std::pair<int, int>> finals = {{0, 0}};

    pellanor m;
    pellanor_test_access::deleteFeatureFromMatch(m, A, f1, f2, as, finals, n, 0, active, true);
    // Candidate 0 is the group itself, 1 goes because of its source, and 4 because its target (60,
    // 40) lies within 15 of (50, 50) on both axes. Candidate 2 is exactly 15 away and stays.
    EXPECT_EQ(active, (std::vector<bool>{false, false, true, true, false, false}));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Candidate 5 is missing here although its source lies inside the square: it was
            // inactive before the call, so its row and column keep their ones.
            const bool removed = i == 0 || i == 1 || i == 4 || j == 0 || j == 1 || j == 4;
            EXPECT_EQ(A[i * n + j], removed || i == j ? 0.0 : 1.0) << i << "," << j;
        }
    EXPECT_EQ(pellanor_test_access::radius(m), 15.0);

    // Without peel-off the half-width drops to 0.5 for good.
    const feature_set g1 = {make_feature(100, 100, 1, 0, {}, 0), make_feature(100.4, 99.6, 1, 0, {}, 1),
                            make_feature(100.6, 100, 1, 0, {}, 2)};
    const feature_set g2 = {make_feature(0, 0, 1, 0, {}, 0), make_feature(50, 0, 1, 0, {}, 1),
                            make_feature(100, 0, 1, 0, {}, 2)};
    const std::vector<association> bs = {association(0, 0), association(1, 1), association(2, 2)};
    // The order matters: the first round lowers the half-width, and the second, on the same
    // matcher, must still find 0.5 although it asks for peel-off.
    for (bool peel_off : {false, true}) {
        boost::shared_array<double> B(new double[9]());
        std::vector<bool> on(3, true);
        pellanor_test_access::deleteFeatureFromMatch(m, B, g1, g2, bs, finals, 3, 0, on, peel_off);
        EXPECT_EQ(pellanor_test_access::radius(m), 0.5);
        // Source 1 is 0.4 away on both axes and goes; source 2 is 0.6 away in x and stays.
        EXPECT_EQ(on, (std::vector<bool>{false, false, true})) << peel_off;
    }
}

TEST(CommandLine, RealMatchesOnTheSampleRepeatFromRunToRun) {
    temp_dir dir;
    const std::string list = std::string(PELLANOR_SOURCE_DIR) + "/data/sample/list.txt";
    // Each round is a separate process writing its own file, so equal files show that nothing
    // carried over from process to process is needed for the result.
    std::string files[2];
    for (int run = 0; run < 2; ++run) {
        const std::string match_file = dir / ("m" + std::to_string(run) + ".txt");
        const run_result r = run_program(PELLANOR_BIN,
                                         {list, match_file, "20", "5", "5", "0.7", "0.01", "0.6", "5000", "13", "0",
                                          "0", "0", "0", "3"},
                                         dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        files[run] = read_file(match_file);
    }
    EXPECT_EQ(files[0], files[1]);

    // Blocks: "i j", the count, then the matches; the sample's true pairs are (0,2) and (1,3).
    std::istringstream in(files[0]);
    int i, j, count, blocks = 0, true_pair_matches = 0;
    while (in >> i >> j >> count) {
        ++blocks;
        if ((i == 0 && j == 2) || (i == 1 && j == 3)) {
            EXPECT_GT(count, 0) << i << "," << j;
            true_pair_matches += count;
        }
        // The matches are read only to bring the stream to the next block's header.
        for (int k = 0, a, b; k < count; ++k) in >> a >> b;
    }
    // Indices 0 to 3 make 4 * 3 / 2 = 6 pairs, and each has its block.
    EXPECT_EQ(blocks, 6);
    EXPECT_GT(true_pair_matches, 20);
}
