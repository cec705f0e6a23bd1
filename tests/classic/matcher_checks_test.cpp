// Settings the matcher cannot work with are refused before matching, and
// degenerate input (payoffs that are not numbers, identical images, a game
// without candidates) neither passes for matches nor runs without end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

const std::string bin = PELLANOR_BIN;
const std::string sample = std::string(PELLANOR_SOURCE_DIR) + "/data/sample/";

// The demo settings with some of the arguments after the two paths replaced
// (position 0 is max_n_groups).
std::vector<std::string> demo_args(const std::string& list, std::vector<std::pair<int, std::string>> changes = {}) {
    std::vector<std::string> args = {list, "m.txt", "20", "5", "5", "0.7", "0.001", "0.6", "5000", "13",
                                     "0",  "0",     "0",  "0", "3"};
    for (const auto& c : changes) args[2 + c.first] = c.second;
    return args;
}

// Match counts per pair of a match file, in file order.
std::vector<int> pair_counts(const std::string& match_file) {
    std::istringstream in(read_file(match_file));
    std::vector<int> counts;
    int i, j, m;
    while (in >> i >> j >> m) {
        counts.push_back(m);
        for (int k = 0; k < 2 * m; ++k) in >> i;
    }
    return counts;
}

// A copy of a sample key file with every keypoint's scale set to `scale`.
void write_rescaled_key(const std::string& from, const std::string& to, const std::string& scale) {
    std::istringstream in(read_file(from));
    std::ostringstream out;
    int n, d;
    in >> n >> d;
    out << n << " " << d << "\n";
    for (int k = 0; k < n; ++k) {
        std::string y, x, s, o;
        in >> y >> x >> s >> o;
        out << y << " " << x << " " << scale << " " << o << "\n";
        for (int v = 0; v < d; ++v) {
            std::string value;
            in >> value;
            out << " " << value;
        }
        out << "\n";
    }
    write_file(to, out.str());
}

}  // namespace

TEST(MatcherChecks, UnusableSettingsAreRefusedBeforeMatching) {
    struct refusal {
        std::vector<std::pair<int, std::string>> changes;
        std::string message;
    };
    const std::vector<refusal> cases = {
        {{{4, "nan"}}, "[ERROR] Payoff lambda nan: must be a finite number, 0 or more"},
        {{{4, "inf"}}, "[ERROR] Payoff lambda inf: must be a finite number, 0 or more"},
        {{{4, "-0.001"}}, "[ERROR] Payoff lambda -0.001: must be a finite number, 0 or more"},
        {{{3, "-0.5"}}, "[ERROR] Quality threshold -0.5: must be a finite number, 0 or more"},
        {{{5, "nan"}}, "[ERROR] Average payoff threshold nan: must be a finite number"},
        {{{6, "0"}}, "[ERROR] Maximum dynamics iterations 0: must be at least 1"},
        {{{6, "2147483648"}}, "[ERROR] Maximum dynamics iterations -2147483648: must be at least 1"},
        {{{7, "-2"}}, "[ERROR] Dynamics tolerance 100: must be a number from 0 to 1 (a tolerance exponent of 0 or more)"},
        {{{8, "1"}, {9, "0"}, {10, "384"}, {11, "288"}}, "[ERROR] Focal length 0: must be a finite number above 0"},
        {{{8, "1"}, {9, "nan"}, {10, "384"}, {11, "288"}}, "[ERROR] Focal length nan: must be a finite number above 0"},
        {{{8, "1"}, {9, "900"}, {10, "inf"}, {11, "288"}},
         "[ERROR] Principal point coordinate inf: must be a finite number"},
        {{{8, "1"}, {9, "900"}, {10, "384"}, {11, "288"}, {12, "0"}},
         "[ERROR] Epipolar distance threshold 0: must be a finite number above 0"},
        {{{8, "1"}, {9, "900"}, {10, "384"}, {11, "288"}, {12, "nan"}},
         "[ERROR] Epipolar distance threshold nan: must be a finite number above 0"},
    };
    for (const refusal& c : cases) {
        temp_dir dir;
        const run_result r = run_program(bin, demo_args(sample + "list.txt", c.changes), dir.path());
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_EQ(r.out.find("Matching..."), std::string::npos) << c.message;
        EXPECT_FALSE(path_exists(dir / "m.txt")) << c.message;
    }
}

TEST(MatcherChecks, DegenerateInputGivesNoFalseMatchesAndEnds) {
    temp_dir dir;
    // Keypoints of scale 0 make every similarity undefined: no payoff counts,
    // so nothing is matched (before, every candidate passed as a match).
    write_rescaled_key(sample + "adamA.key", dir / "a.key", "0");
    write_rescaled_key(sample + "bookshB.key", dir / "b.key", "0");
    write_file(dir / "list.txt", "a.jpg b.jpg\n");
    run_result r = run_program(bin, demo_args("list.txt"), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pair_counts(dir / "m.txt"), std::vector<int>({0}));

    // A threshold below 0 with no bound on the groups: extraction ends when no
    // candidate is left.
    r = run_program(bin, demo_args(sample + "list.txt", {{0, "1000000000"}, {5, "-1"}}), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("exit condition: no candidates left"), std::string::npos);
    EXPECT_EQ(pair_counts(dir / "m.txt").size(), 6u);
}

TEST(MatcherChecks, IdenticalImagesMatchEveryKeypointToItself) {
    temp_dir dir;
    const std::string key = read_file(sample + "adamA.key");
    write_file(dir / "a.key", key);
    write_file(dir / "list.txt", "a.jpg a.jpg\n");
    const run_result r = run_program(bin, demo_args("list.txt"), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    std::istringstream in(read_file(dir / "m.txt"));
    int i, j, m, n_keypoints;
    std::istringstream(key) >> n_keypoints;
    ASSERT_TRUE(in >> i >> j >> m);
    EXPECT_EQ(m, n_keypoints);
    for (int k = 0; k < m; ++k) {
        int a, b;
        in >> a >> b;
        EXPECT_EQ(a, b);
    }
}
