// End-to-end runs of the pellanor binary on small fixtures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace {

const std::string bin = PELLANOR_BIN;

// One keypoint per image gives no candidate matches, so every pair has 0 matches.
void write_single_keypoint_key(const std::string& path) {
    write_key_file(path, {{10.0f, 20.0f, 1.5f, 0.25f, {1, 2, 3, 4}}}, 4);
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Position of piece in text, checked to exist.
std::size_t position(const std::string& text, const std::string& piece) {
    // A failed EXPECT does not end the test, so the caller may get npos back; a search starting
    // there finds nothing.
    const std::size_t pos = text.find(piece);
    EXPECT_NE(pos, std::string::npos) << "missing: " << piece;
    return pos;
}

}  // namespace

// A run takes the fifteen arguments of the usage text, so 14 and 16 are the nearest wrong counts
// on either side. Usage goes to standard output with status 0, not to standard error.
TEST(CommandLine, WrongArgumentCountPrintsUsageAndTouchesNothing) {
    const std::string usage =
        "\n----------------\nPellanor v0.51\n----------------\n\nUsage:\n\nPellanor <images.txt> <matches.txt> "
        "<max_n_groups> <min_group_size> <n_neighs> <quality_thresh> <payoff_lambda> <avg_payoff_thresh> "
        "<max_dyn_iters> <dyn_toll> <filter_matches> <f> <cx> <cy> <max_epi_dist>\n";
    for (int count : {0, 14, 16}) {
        temp_dir dir;
        std::vector<std::string> args = default_run_args("list.txt", "out.txt");
        // Cuts the list short or pads it with "1". The files named in it need not exist, because
        // the run ends before it opens them.
        args.resize(count, "1");
        const run_result r = run_program(bin, args, dir.path());
        EXPECT_EQ(r.status, 0) << count;
        EXPECT_EQ(r.out, usage) << count;
        EXPECT_EQ(r.err, "") << count;
        EXPECT_TRUE(list_dir(dir.path()).empty()) << count;
    }
}

// Standard output holds just an empty line, so the run stops before it announces any image. The
// reason is built with strerror() because its wording belongs to the platform.
TEST(CommandLine, MissingListFile) {
    temp_dir dir;
    const run_result r = run_program(bin, default_run_args("nolist.txt", "out.txt"), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "[ERROR] nolist.txt: cannot be opened (" + std::string(std::strerror(ENOENT)) + ")\n");
}

// A key path is the list's folder plus the token with its last extension replaced by .key, so
// a.b.jpg gives a.b.key. The img case guards the dot in the folder: cutting "./img" at its last
// dot would leave nothing before ".key".
TEST(CommandLine, KeyFilePathsFollowTheListPath) {
    struct path_case {
        std::string list_path;  // relative to the working directory
        std::string token;
        std::string key_path;  // what the run looks for
        bool key_exists;
    };
    const std::vector<path_case> cases = {
        {"data/list.txt", "a.jpg", "data/a.key", true},
        {"list.txt", "a.jpg", "a.key", true},
        {"list.txt", "a.b.jpg", "a.b.key", true},
        {"data/list.txt", "missing.jpg", "data/missing.key", false},
        // Only the file name is cut, never the folders.
        {"./list.txt", "img", "./img.key", true},
    };
    for (const path_case& c : cases) {
        temp_dir dir;
        // Made for every case, since some write their list and key file into it.
        mkdir((dir / "data").c_str(), 0755);
        write_file(dir / c.list_path, c.token + "\n");
        if (c.key_exists) write_single_keypoint_key(dir / c.key_path);

        const run_result r = run_program(bin, default_run_args(c.list_path, "out.txt"), dir.path());
        // One image is too few to match: the run ends with the matcher's error.
        const std::string too_few =
            "[ERROR] pellanor::match(): At least two sets of features are required for feature matching.\n";
        // Both branches end in the same matcher error, with one feature set or with none. A
        // missing key file is skipped with a note and does not stop the run by itself.
        if (c.key_exists) {
            EXPECT_TRUE(contains(r.out, "\n" + c.key_path + "... [1]\n")) << c.list_path << " " << c.token << r.out;
            EXPECT_EQ(r.err, too_few) << c.token;
        } else {
            EXPECT_EQ(r.err, "[SKIP] Cannot find " + c.key_path + "\n" + too_few) << c.token;
            EXPECT_TRUE(contains(r.out, "Reading keypoints for 0 images...\n\n")) << c.token;
        }
    }
}

// Progress is counted in steps of one more than the number of pairs: two images have one pair,
// shown at 50%, and three images have three, shown at 25%, 50% and 75%. The closing 100% belongs
// to no pair and is checked with the tail of the output.
TEST(CommandLine, TwoAndThreeImagesGiveBlocksInPairOrder) {
    struct order_case {
        std::string list;
        std::vector<std::string> progress;
        std::string match_file;
    };
    const std::vector<order_case> cases = {
        // A trailing line break and extra white space add no entry.
        {"a.jpg\nb.jpg\n", {"50%", "100%"}, "0 1\n0\n"},
        {"a.jpg  b.jpg\n\tc.jpg\n\n", {"25%", "50%", "75%", "100%"}, "0 1\n0\n0 2\n0\n1 2\n0\n"},
    };
    for (const order_case& c : cases) {
        temp_dir dir;
        // c.key exists in the two-image case too, which shows that the list decides what is read,
        // not the folder's content.
        for (const char* name : {"a.key", "b.key", "c.key"}) write_single_keypoint_key(dir / name);
        write_file(dir / "list.txt", c.list);

        const run_result r = run_program(bin, default_run_args("list.txt", "matches.txt"), dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        // A pair without matches still gets its block: the line with the two image numbers, then
        // the count 0.
        EXPECT_EQ(read_file(dir / "matches.txt"), c.match_file);
        const int n_images = static_cast<int>(c.progress.size()) == 2 ? 2 : 3;
        EXPECT_TRUE(contains(r.out, "Reading keypoints for " + std::to_string(n_images) + " images...\n\n"));
        EXPECT_TRUE(contains(r.out, std::to_string(n_images) + " feature sets loaded\n"));

        // Per pair: the progress line, then the pair line and an empty line.
        std::size_t from = position(r.out, "feature sets loaded");
        const std::vector<std::string> pairs =
            n_images == 2 ? std::vector<std::string>{"[0,1]"} : std::vector<std::string>{"[0,1]", "[0,2]", "[1,2]"};
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            // Each search starts at the block found before, so blocks in another order fail.
            // Starting at its first character is enough, because the next pair has a different
            // label and cannot match the same block again.
            const std::size_t at = r.out.find(c.progress[p] + "\n" + pairs[p] + " 0 matches in 0 groups\n\n", from);
            ASSERT_NE(at, std::string::npos) << pairs[p] << "\n" << r.out;
            from = at;
        }
        const std::string tail = "\n100%\ndone.\nMatches saved to matches.txt\n";
        // Must hold before the substr below: with a shorter output the unsigned subtraction would
        // wrap round and substr would throw.
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
}

// Argument positions follow the usage text, counted from 0: 10 is the filter switch, 11 to 13 are
// f, cx and cy, and 14 is the epipolar distance. The expected texts run on into the line after the
// block, so an extra or missing setting line fails too.
TEST(CommandLine, SettingsBlock) {
    temp_dir dir;
    for (const char* name : {"a.key", "b.key"}) write_single_keypoint_key(dir / name);
    // No line break at the end: the last name must still be read.
    write_file(dir / "list.txt", "a.jpg b.jpg");

    std::vector<std::string> args = default_run_args("list.txt", "m.txt");
    args[10] = "abc";  // non-numeric: no filter
    run_result r = run_program(bin, args, dir.path());
    EXPECT_TRUE(contains(r.out,
                         "\nMatching...\n\n\tmax_n_groups: 20\n\tmin_group_size: 10\n\tn_neighs: 5\n"
                         "\tquality_thresh: 0.7\n\tpayoff_lambda: 0.01\n\tavg_payoff_thresh: 0.6\n"
                         "\tmax_dyn_iters: 5000\n\tdyn_toll: 13\n\tepipolar filter: no\n\n2 feature sets loaded\n"))
        << r.out;

    // Not 1 on purpose: another non-zero number also turns the filter on. The epipolar distance is
    // left at its default, hence the 3 in the expected text.
    args[10] = "2";
    args[11] = "500";
    args[12] = "320.5";
    args[13] = "240";
    r = run_program(bin, args, dir.path());
    EXPECT_TRUE(contains(r.out, "\tepipolar filter: yes\n\tf: 500, cx: 320.5, cy: 240\n\tmax_epi_dist: 3\n\n2 feature"))
        << r.out;
    EXPECT_EQ(r.status, 0);
}

// Bad values are reported after both key files have been read but before matching starts, so the
// output has the keypoint counts and no "Matching..." line. The checks run in the order groups,
// group size, neighbours, and a run reports one failure at most.
TEST(CommandLine, ParameterChecksComeAfterTheKeyFiles) {
    struct check_case {
        std::string groups, min_size, neighbors, message;
    };
    const std::vector<check_case> cases = {
        {"0", "10", "5", "[ERROR] At least 1 match group must be specified"},
        {"20", "2", "5", "[ERROR] The minimum group size admitted is 3"},
        {"20", "3", "0", "[ERROR] The minimum number of neighbors per feature is 1"},
        {"-1", "2", "0", "[ERROR] At least 1 match group must be specified"},  // the first failure wins
        {"x", "3", "1", "[ERROR] At least 1 match group must be specified"},   // lenient conversion gives 0
    };
    for (const check_case& c : cases) {
        temp_dir dir;
        for (const char* name : {"a.key", "b.key"}) write_single_keypoint_key(dir / name);
        write_file(dir / "list.txt", "a.jpg b.jpg");
        std::vector<std::string> args = default_run_args("list.txt", "m.txt");
        args[2] = c.groups;
        args[3] = c.min_size;
        args[4] = c.neighbors;
        const run_result r = run_program(bin, args, dir.path());
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message + "\n");
        EXPECT_TRUE(contains(r.out, "a.key... [1]\nb.key... [1]\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "Matching..."));
        EXPECT_FALSE(path_exists(dir / "m.txt"));
    }

    // Each value is one above a refused one: 1 group against 0, size 3 against 2, 1 neighbour
    // against 0. This pins the limits from both sides.
    temp_dir dir;  // the smallest accepted values
    for (const char* name : {"a.key", "b.key"}) write_single_keypoint_key(dir / name);
    write_file(dir / "list.txt", "a.jpg b.jpg");
    std::vector<std::string> args = default_run_args("list.txt", "m.txt");
    args[2] = "1";
    args[3] = "3";
    args[4] = "1";
    EXPECT_EQ(run_program(bin, args, dir.path()).status, 0);
}

// A key file whose header announces 0 keypoints is valid and counts as a loaded feature set, while
// a missing one does not. That makes one set from two listed images, one short of what the matcher
// needs.
TEST(CommandLine, EmptyKeyFileAndSingleUsableImage) {
    temp_dir dir;
    write_file(dir / "a.key", "0 128\n");
    write_file(dir / "list.txt", "a.jpg missing.jpg\n");
    const run_result r = run_program(bin, default_run_args("list.txt", "m.txt"), dir.path());
    EXPECT_TRUE(contains(r.out, "a.key... [0]\n"));
    // Fewer than two feature sets: the matcher's error on standard error,
    // "done.", no match file, a failing status.
    EXPECT_EQ(r.err,
              "[SKIP] Cannot find missing.key\n"
              "[ERROR] pellanor::match(): At least two sets of features are required for feature matching.\n");
    const std::string tail = "1 feature sets loaded\ndone.\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(path_exists(dir / "m.txt"));
}

// Keypoints and descriptor values are numbered from 0 in the messages. A header of "2 4" with a
// single row therefore fails at keypoint 1, and a second row with three of its four descriptor
// values fails at value 3. Running out of input and meeting a non-number give the same message.
TEST(CommandLine, MalformedKeyFilesAreRejected) {
    struct key_case {
        std::string content;
        std::string problem;  // what the error line says after the path
    };
    const std::vector<key_case> cases = {
        {"", "missing or non-numeric keypoint count in the header"},
        {"abc 4\n", "missing or non-numeric keypoint count in the header"},
        {"2\n", "missing or non-numeric descriptor length in the header"},
        {"-1 4\n", "negative keypoint count in the header"},
        {"1 -4\n", "negative descriptor length in the header"},
        {"2 4\n1 2 3 4 1 2 3 4\n", "keypoint 1: missing or malformed position, scale or orientation"},
        {"1 4\n1 2 x 4 1 2 3 4\n", "keypoint 0: missing or malformed position, scale or orientation"},
        {"1 4\n1 2 3 4 1 2 x 4\n", "keypoint 0: missing or malformed descriptor value 2 of 4"},
        {"2 4\n1 2 3 4 1 2 3 4\n5 6 7 8 1 2 3\n", "keypoint 1: missing or malformed descriptor value 3 of 4"},
    };
    for (const key_case& c : cases) {
        temp_dir dir;
        // The first file is well formed, so the error must come from b.key. Unlike a missing key
        // file, a malformed one ends the run even though another image was read.
        write_single_keypoint_key(dir / "a.key");
        write_file(dir / "b.key", c.content);
        write_file(dir / "list.txt", "a.jpg b.jpg\n");
        const run_result r = run_program(bin, default_run_args("list.txt", "m.txt"), dir.path());
        EXPECT_EQ(r.status, 1) << c.problem;
        EXPECT_EQ(r.err, "[ERROR] b.key: " + c.problem + "\n");
        EXPECT_FALSE(path_exists(dir / "m.txt"));
        EXPECT_FALSE(contains(r.out, "Matching..."));
    }
}

// The error must name a.key as the reference. If the empty file's length of 8 counted, the run
// would already stop at empty.key, because 8 differs from the 4 before it.
TEST(CommandLine, DescriptorLengthsMustAgree) {
    temp_dir dir;
    write_key_file(dir / "a.key", {{1, 2, 1, 0, {1, 2, 3, 4}}}, 4);
    write_file(dir / "empty.key", "0 8\n");  // no keypoints: its length does not count
    write_key_file(dir / "b.key", {{1, 2, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}}}, 8);
    write_file(dir / "list.txt", "a.jpg empty.jpg b.jpg\n");
    const run_result r = run_program(bin, default_run_args("list.txt", "m.txt"), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[ERROR] b.key: descriptor length 8 differs from length 4 of a.key\n");
    EXPECT_FALSE(path_exists(dir / "m.txt"));
}

// The target is refused only after matching, so "done." is still printed, but the line saying that
// matches were saved is not. One target lies in a folder that does not exist, the other is itself
// a folder.
TEST(CommandLine, MatchFileThatCannotBeCreated) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nodir/m.txt", std::strerror(ENOENT)},
        {"taken", "not a regular file"},
    };
    for (const auto& [target, why] : cases) {
        temp_dir dir;
        for (const char* name : {"a.key", "b.key"}) write_single_keypoint_key(dir / name);
        write_file(dir / "list.txt", "a.jpg b.jpg\n");
        mkdir((dir / "taken").c_str(), 0755);  // a directory cannot be replaced by the file
        const run_result r = run_program(bin, default_run_args("list.txt", target), dir.path());
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.err, "[ERROR] Cannot create " + target + ": " + why + "\n");
        EXPECT_TRUE(contains(r.out, "done.\n"));
        EXPECT_FALSE(contains(r.out, "Matches saved"));
        // Comparing the whole folder shows that a failed write leaves no partial or temporary file
        // behind and keeps the "taken" folder. Sorting is needed because directory listings have
        // no fixed order.
        std::vector<std::string> left = list_dir(dir.path());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"a.key", "b.key", "list.txt", "taken"})) << target;
    }
}
