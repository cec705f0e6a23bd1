// The collection page of pellanor-report: the run log's verdicts, the match
// graph's components, the matrix data, and the page as headless Chromium
// draws it.
//
// The fixture: six images of 25 keypoints each (no image files) and a run
// over them in which
//   (0,1) is verified by H: 16 group matches and 4 grown,
//   (1,2) by F with 15 group matches, (3,4) by E with 10,
//   (2,3) was matched without a verification and has no matches,
//   (3,5) was not matched (the memory budget), (4,5) was not tried,
//   every other pair was refused.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "cli_support.h"
#include "report/collection_graph.h"
#include "report/collection_page.h"
#include "report/pair_verdicts.h"
#include "report/text_escape.h"

namespace {

// Six images make 6 * 5 / 2 = 15 pairs. The log, the expected bytes and the line numbers below are
// written out for this value, so changing it means redoing them.
const int n_fixture = 6;
const int fixture_keypoints = 25;

// The verdict carries no pair numbers, so it can only be tied to a pair by the summary line that
// follows it; the order of the two lines matters.
std::string refused_lines(const char* pair) {
    return std::string("Pair verification: refused: only 0 group matches (fewer than 15)\n") + pair +
           " 0 matches in 0 groups\n\n";
}

std::string fixture_log() {
    return "(0) iidyn: 1475 iterations, convergence time: 0.0005 sec.\n"
           "[0,1] few matches (< 5), skipping...\n"
           "Pair verification: verified by a homography: 16 of 18 group matches agree, 4 grown\n"
           "[0,1] 20 matches in 2 groups\n\n"
           "[0,2] exit condition: no good strategies at the first iteration (avg payoff: 0.5 < 0.6)\n"
           "Pair verification: refused: only 3 group matches (fewer than 15)\n"
           "[0,2] 0 matches in 1 groups\n\n" +
           refused_lines("[0,3]") + refused_lines("[0,4]") + refused_lines("[0,5]") +
           "Pair verification: verified by a fundamental matrix: 15 of 15 group matches agree, 0 grown\n"
           "[1,2] 15 matches in 3 groups\n\n" +
           refused_lines("[1,3]") + refused_lines("[1,4]") + refused_lines("[1,5]") +
           "[2,3] 0 matches in 0 groups\n\n" +
           refused_lines("[2,4]") + refused_lines("[2,5]") +
           "Pair verification: verified by an essential matrix: 10 of 12 group matches agree\n"
           "[3,4] 10 matches in 1 groups\n\n"
           "[ERROR] pellanor-match: pair [3,5]: its 25 and 25 keypoints need up to 1 GiB, more than the memory "
           "budget; no matches for this pair\n"
           "[3,5] 0 matches in 0 groups\n";
}

// One pair's entry in the match file: the image numbers, the match count, then two keypoint
// indices per match. Since 7 and 25 share no factor, the second index does not repeat for m up to
// 25: k = 3 gives 21 and k = 4 gives 28 - 25 = 3.
std::string block(int i, int j, int m) {
    std::ostringstream s;
    s << i << " " << j << "\n" << m << "\n";
    for (int k = 0; k < m; ++k) s << k << " " << (k * 7) % fixture_keypoints << "\n";
    return s.str();
}

// Every pair but (4,5) has a block, as pellanor-match writes them.
std::string fixture_matches() {
    std::string s;
    for (int i = 0; i < n_fixture; ++i)
        for (int j = i + 1; j < n_fixture; ++j) {
            if (i == 4 && j == 5) continue;
            // These counts must equal those in the summary lines of fixture_log(), or the log is
            // rejected as one of another match file.
            const int m = i == 0 && j == 1 ? 20 : i == 1 && j == 2 ? 15 : i == 3 && j == 4 ? 10 : 0;
            s += block(i, j, m);
        }
    return s;
}

// The list, key files, match file and log of the fixture in dir.
void write_fixture(const temp_dir& dir) {
    std::string list;
    for (int i = 0; i < n_fixture; ++i) {
        const std::string name = std::string("img") + char('0' + i);
        std::vector<test_keypoint> kps;
        for (int k = 0; k < fixture_keypoints; ++k)
            kps.push_back({static_cast<float>(2 * k + i), static_cast<float>(3 * k), 1.5f, 0.1f, {1, 2, 3, 4}});
        write_key_file(dir / (name + ".key"), kps, 4);
        list += name + ".png\n";
    }
    write_file(dir / "list.txt", list);
    write_file(dir / "matches.txt", fixture_matches());
    write_file(dir / "run.log", fixture_log());
}

// The counterpart of fixture_matches() in memory. has_block is an output that separates a pair
// with an empty block, such as (0,2), from (4,5), which has no block; both have an empty group.
// The indices (k, k) differ from those in the file, but the tests look at the counts only.
std::vector<match_group> fixture_match_groups(std::vector<bool>& has_block) {
    std::vector<match_group> all(pair_count(n_fixture));
    has_block.assign(all.size(), true);
    has_block[pair_index(n_fixture, 4, 5)] = false;
    const int counts[][3] = {{0, 1, 20}, {1, 2, 15}, {3, 4, 10}};
    for (const auto& c : counts)
        for (int k = 0; k < c[2]; ++k) all[pair_index(n_fixture, c[0], c[1])].emplace_back(k, k);
    return all;
}

std::vector<logged_pair> read_fixture_log() {
    std::istringstream in(fixture_log());
    std::vector<logged_pair> pairs;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(read_run_log_stream(in, "run.log", n_fixture, pairs, error)) << error;
    return pairs;
}

std::vector<pair_status> fixture_statuses() {
    std::vector<bool> has_block;
    const std::vector<match_group> all = fixture_match_groups(has_block);
    const std::vector<logged_pair> log = read_fixture_log();
    std::vector<pair_status> statuses;
    std::string error;
    EXPECT_TRUE(collect_pair_statuses(n_fixture, all, has_block, &log, "run.log", "matches.txt", statuses, error))
        << error;
    return statuses;
}

const pair_status& status_of(const std::vector<pair_status>& s, int i, int j) { return s[pair_index(n_fixture, i, j)]; }

std::string report_bin() { return PELLANOR_REPORT_BIN; }

std::vector<std::string> sorted_dir(const std::string& dir) {
    std::vector<std::string> names = list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(RunLog, ReadsTheVerdictOfEveryPair) {
    const std::vector<logged_pair> log = read_fixture_log();
    ASSERT_EQ(log.size(), pair_count(n_fixture));
    // verdict is the expected start of the text, not all of it. group and grown count kept
    // matches: (0,1) has 16 + 4 = 20, while (0,2) has 0 although its refusal mentions 3 group
    // matches.
    struct expected {
        int i, j;
        verdict_kind kind;
        std::uint64_t matches, group, grown;
        const char* verdict;
    };
    const expected cases[] = {
        {0, 1, verdict_kind::verified_h, 20, 16, 4, "verified by a homography: 16 of 18 group matches agree, 4 grown"},
        {0, 2, verdict_kind::refused, 0, 0, 0, ""},  // no matches, so no drawing that would show the reason
        {1, 2, verdict_kind::verified_f, 15, 15, 0, "verified by a fundamental matrix: 15 of 15 group matches agree, 0 grown"},
        {2, 3, verdict_kind::no_matches, 0, 0, 0, ""},
        {3, 4, verdict_kind::verified_e, 10, 10, 0, "verified by an essential matrix: 10 of 12 group matches agree"},
        {3, 5, verdict_kind::failed, 0, 0, 0, "[ERROR] pellanor-match: pair [3,5]: its 25 and 25 keypoints need up to"},
    };
    for (const expected& e : cases) {
        const logged_pair& p = log[pair_index(n_fixture, e.i, e.j)];
        EXPECT_TRUE(p.logged) << e.i << " " << e.j;
        EXPECT_EQ(p.kind, e.kind) << e.i << " " << e.j;
        EXPECT_EQ(p.matches, e.matches) << e.i << " " << e.j;
        EXPECT_EQ(p.group_matches, e.group) << e.i << " " << e.j;
        EXPECT_EQ(p.grown, e.grown) << e.i << " " << e.j;
        // rfind from position 0 can only match at the start, so this is a prefix test. An empty
        // prefix matches any text, which is why empty verdicts get their own check below.
        EXPECT_EQ(p.verdict.rfind(e.verdict, 0), 0u) << p.verdict;
        if (!*e.verdict) {
            EXPECT_EQ(p.verdict, "");
        }
    }
    EXPECT_EQ(log[pair_index(n_fixture, 0, 1)].line, 4u);
    EXPECT_FALSE(log[pair_index(n_fixture, 4, 5)].logged);
}

TEST(RunLog, BadLinesAreNamedAndNothingIsRead) {
    const std::string ok = "Pair verification: verified by a homography: 16 of 18 group matches agree, 4 grown\n"
                           "[0,1] 20 matches in 2 groups\n";
    // The cases break the form of a summary, the range and order of pairs, the wording of a
    // verdict, or the agreement of the counts. For example, 99999999999 does not fit in 32 bits,
    // 19 of 18 cannot agree, and 16 + 4 grown makes 20, not 21. The two control bytes come out as
    // question marks, so the colour code does not reach a terminal.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"[0,1] 20 matches in 2 group\n", "run.log:1: expected a pair summary \"[i,j] N matches in G groups\", found "
                                          "\"[0,1] 20 matches in 2 group\""},
        {"[0,1] 2x matches in 2 groups\n", "run.log:1: expected a pair summary"},
        {"[0,1] 99999999999 matches in 2 groups\n", "run.log:1: expected a pair summary"},
        {"[1,0] 0 matches in 0 groups\n", "run.log:1: [1,0] is not a pair i < j of the list's 6 images"},
        {"[2,6] 0 matches in 0 groups\n", "run.log:1: [2,6] is not a pair i < j of the list's 6 images"},
        {ok + ok, "run.log:4: pair [0,1] is out of pair order: it follows pair [0,1]"},
        {"[0,2] 0 matches in 0 groups\n" + ok, "run.log:3: pair [0,1] is out of pair order: it follows pair [0,2]"},
        {"Pair verification: verified by a circle: 1 of 2 group matches agree\n[0,1] 1 matches in 1 groups\n",
         "run.log:1: unreadable verdict \"verified by a circle: 1 of 2 group matches agree\": expected"},
        {"Pair verification: verified by a homography: 19 of 18 group matches agree, 1 grown\n",
         "run.log:1: unreadable verdict"},
        {"Pair verification: refused: \n", "run.log:1: unreadable verdict \"refused: \""},
        {"Pair verification: refuse\x01\x1b[31m\n", "run.log:1: unreadable verdict \"refuse??[31m\": expected"},
        {"Pair verification: refused: no model\nPair verification: refused: no model\n",
         "run.log:2: a second verdict for one pair (the first on line 1) before its summary line"},
        {"Pair verification: verified by a homography: 16 of 18 group matches agree, 4 grown\n"
         "[0,1] 21 matches in 2 groups\n",
         "run.log:2: pair [0,1] has 21 matches, but its verdict on line 1 counts 20"},
        {"Pair verification: refused: no model\n[0,1] 3 matches in 2 groups\n",
         "run.log:2: pair [0,1] has 3 matches, but its verdict on line 1 counts 0"},
        {ok + "Pair verification: refused: no model\n",
         "run.log:3: the log ends after this verdict without its pair's summary line"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        // Starts with one entry, so that the empty() check shows the reader discards old contents
        // on failure.
        std::vector<logged_pair> pairs(1);
        std::string error;
        EXPECT_FALSE(read_run_log_stream(in, "run.log", n_fixture, pairs, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error << "\nfor: " << c.text;
        EXPECT_TRUE(pairs.empty());
    }

    std::vector<logged_pair> pairs;
    std::string error;
    EXPECT_FALSE(read_run_log("/nonexistent/run.log", n_fixture, pairs, error));
    EXPECT_EQ(error, "/nonexistent/run.log: cannot be opened (" + std::string(std::strerror(ENOENT)) + ")");
}

TEST(CollectionGraph, StatusesWithAndWithoutTheLog) {
    const std::vector<pair_status> s = fixture_statuses();
    EXPECT_EQ(status_of(s, 0, 1).kind, verdict_kind::verified_h);
    EXPECT_TRUE(status_of(s, 0, 1).split_known);
    EXPECT_EQ(status_of(s, 0, 1).group_matches, 16u);
    EXPECT_EQ(status_of(s, 3, 5).kind, verdict_kind::failed);
    EXPECT_EQ(status_of(s, 4, 5).kind, verdict_kind::not_tried);

    // The match file alone: matches, none, or no block at all.
    std::vector<bool> has_block;
    const std::vector<match_group> all = fixture_match_groups(has_block);
    std::vector<pair_status> plain;
    std::string error;
    // A null log means no verdicts, so the kind follows from the match file alone: (0,2), refused
    // in the log, becomes no_matches, and how the 20 matches of (0,1) split into group and grown
    // is unknown.
    ASSERT_TRUE(collect_pair_statuses(n_fixture, all, has_block, nullptr, "", "matches.txt", plain, error));
    EXPECT_EQ(status_of(plain, 0, 1).kind, verdict_kind::matched);
    EXPECT_FALSE(status_of(plain, 0, 1).split_known);
    EXPECT_EQ(status_of(plain, 0, 2).kind, verdict_kind::no_matches);
    EXPECT_EQ(status_of(plain, 4, 5).kind, verdict_kind::not_tried);

    // A log of another match file is refused, naming the pair.
    const struct {
        int i, j, matches;
        bool block;
        const char* error;
    } other[] = {
        {0, 1, 19, true, "run.log:4: pair [0,1] has 20 matches, but 19 in matches.txt: the log is not of this match file"},
        {0, 2, 0, false, "run.log:8: pair [0,2] has no block in matches.txt: the log is not of this match file"},
        {4, 5, 0, true, "run.log: has no lines of pair [4,5], which matches.txt holds: the log is not of this match file"},
    };
    const std::vector<logged_pair> log = read_fixture_log();
    for (const auto& c : other) {
        // Each case starts from the matching fixture and alters one pair: a count of 19 instead of
        // 20, a missing block, or an extra one. The last error has no line number because the log
        // has no line of (4,5) to point at.
        std::vector<bool> blocks = has_block;
        std::vector<match_group> changed = all;
        const std::size_t p = pair_index(n_fixture, c.i, c.j);
        blocks[p] = c.block;
        changed[p].resize(static_cast<std::size_t>(c.matches));
        std::vector<pair_status> statuses(1);
        EXPECT_FALSE(collect_pair_statuses(n_fixture, changed, blocks, &log, "run.log", "matches.txt", statuses, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(statuses.empty());
    }
}

// The fixture's pairs with matches have 20, 15 and 10, and the threshold is inclusive: 15 still
// ties images 1 and 2, 16 no longer does, 10 adds the tie of 3 and 4, and 21 leaves six single
// images, which count as components of their own.
TEST(CollectionGraph, ComponentsFollowTheEdgeRule) {
    const std::vector<pair_status> s = fixture_statuses();
    const struct {
        std::uint32_t min_matches;
        std::vector<std::vector<int>> components;
    } cases[] = {
        {15, {{0, 1, 2}, {3}, {4}, {5}}},  // (3,4) has only 10
        {10, {{0, 1, 2}, {3, 4}, {5}}},
        {16, {{0, 1}, {2}, {3}, {4}, {5}}},
        {21, {{0}, {1}, {2}, {3}, {4}, {5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(connected_components(n_fixture, s, c.min_matches), c.components) << c.min_matches;

    // Without verdicts, pairs with enough matches tie; a refused or failed pair never does.
    pair_status matched, refused, failed;
    matched.kind = verdict_kind::matched;
    refused.kind = verdict_kind::refused;
    failed.kind = verdict_kind::failed;
    // All three get the same count, so only the kind can make the difference.
    matched.matches = refused.matches = failed.matches = 40;
    EXPECT_TRUE(is_edge(matched, 40));
    EXPECT_FALSE(is_edge(matched, 41));
    EXPECT_FALSE(is_edge(refused, 1));
    EXPECT_FALSE(is_edge(failed, 1));

    // Equal sizes keep image order; larger first.
    std::vector<pair_status> chain(pair_count(5));
    // Edges 3-4 and 1-3 join into {1, 3, 4}, which must precede {0, 2} by size although image 0
    // has the lowest number. The other pairs keep their default status and tie nothing.
    for (auto [i, j] : {std::pair<int, int>{3, 4}, {0, 2}, {1, 3}}) {
        chain[pair_index(5, i, j)].kind = verdict_kind::verified_f;
        chain[pair_index(5, i, j)].matches = 20;
    }
    const std::vector<std::vector<int>> want = {{1, 3, 4}, {0, 2}};
    EXPECT_EQ(connected_components(5, chain, 15), want);
}

TEST(CollectionPage, MatrixDataAndDrawnPairs) {
    const std::vector<pair_status> s = fixture_statuses();
    // With a cap, verified pairs with most matches first.
    std::vector<bool> drawn = pairs_to_draw(s, 1);
    EXPECT_TRUE(drawn[pair_index(n_fixture, 0, 1)]);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), true), 1);
    // A cap above the number of candidates still leaves out the 12 pairs without matches.
    drawn = pairs_to_draw(s, 1000);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), true), 3);

    // Pair order (0,1) ... (4,5): kind | 0x10 with matches | 0x20 drawn.
    const std::vector<std::uint8_t> cells = pair_cell_bytes(s, drawn);
    // The low digit is the numeric value of verdict_kind, so reordering that enum changes these
    // bytes. (0,1) is 0x10 + 0x20 + 5 = 0x35 for a homography; 3 is a fundamental matrix, 4 an
    // essential one, 6 refused, 1 no matches, 7 failed and 0 not tried.
    const std::vector<std::uint8_t> want_cells = {0x35, 6, 6, 6, 6, 0x33, 6, 6, 6, 1, 6, 6, 0x34, 7, 0};
    EXPECT_EQ(cells, want_cells);
    // (0,1): 20 and 16; (1,2): 15 and 15; (3,4): 10 and 10, little-endian words.
    const std::vector<std::uint8_t> counts = pair_count_bytes(s);
    // Two words per pair, total then group matches, and only for pairs with matches: 3 * 8 = 24
    // bytes. The 0x10 flags in the cells tell which pairs these are.
    const std::vector<std::uint8_t> want_counts = {20, 0, 0, 0, 16, 0, 0, 0, 15, 0, 0, 0,
                                                   15, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
    EXPECT_EQ(counts, want_counts);

    // Split not told: 0xffffffff.
    pair_status plain;
    plain.kind = verdict_kind::matched;
    plain.matches = 3;
    const std::vector<std::uint8_t> plain_counts = pair_count_bytes({plain});
    const std::vector<std::uint8_t> want_plain = {3, 0, 0, 0, 255, 255, 255, 255};
    EXPECT_EQ(plain_counts, want_plain);

    EXPECT_EQ(matrix_cell_size(2), 24);
    EXPECT_EQ(matrix_cell_size(38), 21);
    EXPECT_EQ(matrix_cell_size(1000), 1);
}

TEST(TextEscape, Base64AndScriptSafeJson) {
    const struct {
        const char* in;
        const char* out;
    } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\x00", "//4A"}};
    for (const auto& c : b64) {
        // The last input holds a zero byte, where strlen would stop after 2 bytes, so its length
        // is given as 3. Three bytes fill four characters exactly, hence no padding.
        const std::string s(c.in, c.in[0] == '\xff' ? 3 : std::strlen(c.in));
        EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), c.out) << c.in;
    }
    // Angle brackets are escaped so that a file name holding a closing script tag cannot end the
    // script element around the JSON. Valid UTF-8 passes through, a broken sequence becomes U+FFFD
    // while the parenthesis after it survives, and U+2028 is escaped because older JavaScript took
    // it as a line break inside a string literal.
    const struct {
        std::string in;
        const char* out;
    } json[] = {
        {"plain.jpg", "\"plain.jpg\""},
        {"</script><!--", "\"\\u003c/script\\u003e\\u003c!--\""},
        {"a\"b\\c&", "\"a\\\"b\\\\c\\u0026\""},
        {"tab\there\n", "\"tab\\u0009here\\u000a\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xC3(", "\"bad\\ufffd(\""},
        {"line\xE2\x80\xA8sep", "\"line\\u2028sep\""},
    };
    for (const auto& c : json) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(ReportCollection, PageAndDrawingsFromTheLog) {
    temp_dir dir;
    write_fixture(dir);
    const std::string outdir = dir / "out";
    const run_result r = run_program(report_bin(), {"list.txt", "matches.txt", "out", "--log", "run.log"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The 4 components are images 0 to 2 together and 3, 4 and 5 alone: the 10 matches of (3,4)
    // miss the default edge threshold.
    EXPECT_EQ(r.out, "Report saved to out/index.html (15 pairs, 3 drawings, 4 components)\n");
    EXPECT_EQ(sorted_dir(outdir), (std::vector<std::string>{"index.html", "pair_0_1.svg", "pair_1_2.svg", "pair_3_4.svg"}));

    // The canvas width expected below is 6 * 24 = 144 for the cells plus 29 for the rest, so it
    // changes with the cell size and the number of images.
    const std::string html = read_file(outdir + "/index.html");
    // Room for the image numbers, 6 cells of 24 pixels, and the frame.
    EXPECT_NE(html.find("<canvas id=\"matrix\" width=\"173\" height=\"173\">"), std::string::npos);
    EXPECT_NE(html.find("\"cells\":\"NQYGBgYzBgYGAQYGNAcA\""), std::string::npos);  // the bytes above
    EXPECT_NE(html.find("<li><b>3 images</b>: 0\xC2\xA0img0.png, 1\xC2\xA0img1.png, 2\xC2\xA0img2.png</li>"),
              std::string::npos);
    EXPECT_NE(html.find("1 component of two or more images (the largest of 3), 3 images alone."), std::string::npos);
    EXPECT_NE(html.find("verified by a homography: 16 of 18 group matches agree, 4 grown</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"count\">20</td><td class=\"count\">16</td><td class=\"count\">4</td>"),
              std::string::npos);

    // Group matches first in their colour, then the grown ones; the verdict in the legend.
    const std::string svg = read_file(outdir + "/pair_0_1.svg");
    std::size_t group = 0, grown = 0, last_group = 0, first_grown = std::string::npos;
    // Walks the line elements in document order. SVG paints later elements over earlier ones, so
    // the grown lines lie on top only if they all follow the last group line. first_grown starts
    // at npos, the largest value, so that min() takes the first hit.
    for (std::size_t at = svg.find("<line "); at != std::string::npos; at = svg.find("<line ", at + 1)) {
        const std::string line = svg.substr(at, svg.find('>', at) - at);
        if (line.find(std::string("stroke=\"") + group_match_colour + "\"") != std::string::npos) {
            ++group;
            last_group = at;
        } else if (line.find(std::string("stroke=\"") + grown_match_colour + "\"") != std::string::npos) {
            ++grown;
            first_grown = std::min(first_grown, at);
        }
    }
    EXPECT_EQ(group, 16u);
    EXPECT_EQ(grown, 4u);
    EXPECT_LT(last_group, first_grown);
    EXPECT_NE(svg.find(">Pair verification: verified by a homography: 16 of 18 group matches agree, 4 grown<"),
              std::string::npos);
    EXPECT_NE(svg.find("16 group matches</tspan>"), std::string::npos);

    // A lower edge threshold ties (3,4); a cap on the drawings keeps the verified pair with most matches.
    const run_result capped = run_program(report_bin(),
                                          {"list.txt", "matches.txt", "out2", "--log", "run.log", "--min-edge-matches",
                                           "10", "--max-pair-pages", "1"},
                                          dir.path());
    ASSERT_EQ(capped.status, 0) << capped.err;
    // Tying 3 and 4 turns 4 components into 3. One of the three pairs with matches is drawn, which
    // leaves the 2 mentioned in the page.
    EXPECT_EQ(capped.out, "Report saved to out2/index.html (15 pairs, 1 drawings, 3 components)\n");
    EXPECT_EQ(sorted_dir(dir / "out2"), (std::vector<std::string>{"index.html", "pair_0_1.svg"}));
    EXPECT_NE(read_file(dir / "out2/index.html").find("the other 2 pairs with matches are in the matrix only"),
              std::string::npos);
}

TEST(ReportCollection, BadLogWritesNothing) {
    // The second log is well formed but covers (0,1) only, so the first mismatch in pair order is
    // (0,2). The third has the same gap, yet the wrong count of (0,1) comes earlier and is what
    // gets reported.
    const struct {
        const char* what;
        std::string log;
        const char* error;
    } cases[] = {
        {"unreadable verdict", "Pair verification: verified by magic\n",
         "[ERROR] run.log:1: unreadable verdict \"verified by magic\": expected \"verified by <model>: K of N group "
         "matches agree[, G grown]\" or \"refused: <why>\"\n"},
        {"another run's log", "[0,1] 20 matches in 2 groups\n",
         "[ERROR] run.log: has no lines of pair [0,2], which matches.txt holds: the log is not of this match file\n"},
        {"counts of another file", "[0,1] 21 matches in 2 groups\n",
         "[ERROR] run.log:1: pair [0,1] has 21 matches, but 20 in matches.txt: the log is not of this match file\n"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        write_fixture(dir);
        write_file(dir / "run.log", c.log);
        const run_result r = run_program(report_bin(), {"list.txt", "matches.txt", "out", "--log", "run.log"}, dir.path());
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.error) << c.what;
        // A rejected log must not even leave an output directory, so the check of the log has to
        // come before the directory is made.
        EXPECT_FALSE(path_exists(dir / "out")) << c.what;
    }
    temp_dir dir;
    write_fixture(dir);
    run_result r = run_program(report_bin(), {"list.txt", "matches.txt", "out", "--log", "none.log"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[ERROR] none.log: cannot be opened (" + std::string(std::strerror(ENOENT)) + ")\n");
    // The dot is the working directory: it exists, so a test for existence alone would let it
    // through.
    r = run_program(report_bin(), {"list.txt", "matches.txt", "out", "--log", "."}, dir.path());
    EXPECT_EQ(r.err, "[ERROR] .: not a regular file\n");
    // Usage errors end with status 2, unlike the status 1 of bad input files. The cases are an
    // option without its value, a repeated --log, an edge threshold of 0, a negative page cap, and
    // --log together with --colmap.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list.txt", "matches.txt", "out", "--log"},
          std::vector<std::string>{"list.txt", "matches.txt", "out", "--log", "run.log", "--log", "run.log"},
          std::vector<std::string>{"list.txt", "matches.txt", "out", "--min-edge-matches", "0"},
          std::vector<std::string>{"list.txt", "matches.txt", "out", "--max-pair-pages", "-1"},
          std::vector<std::string>{"--colmap", "c.txt", "list.txt", "matches.txt", "--log", "run.log"}}) {
        r = run_program(report_bin(), args, dir.path());
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.err.rfind("[ERROR] ", 0), 0u) << r.err;
    }
    EXPECT_FALSE(path_exists(dir / "out"));
}

namespace {

struct rgb {
    int r, g, b;
};

// Expects the form #rrggbb and skips the first character unchecked, so the string must hold at
// least 7 characters. Each two digits are copied out because strtol would otherwise read on into
// the next channel: #1a2b3c gives 26, 43, 60.
rgb parse_colour(const char* hex) {
    return {static_cast<int>(std::strtol(std::string(hex + 1, 2).c_str(), nullptr, 16)),
            static_cast<int>(std::strtol(std::string(hex + 3, 2).c_str(), nullptr, 16)),
            static_cast<int>(std::strtol(std::string(hex + 5, 2).c_str(), nullptr, 16))};
}

// Each channel may differ by up to 4, so 26 matches 30 but not 31.
bool near(const rgb& a, const rgb& b) {
    return std::abs(a.r - b.r) <= 4 && std::abs(a.g - b.g) <= 4 && std::abs(a.b - b.b) <= 4;
}

// Lets a failed check print the colour it sampled.
std::ostream& operator<<(std::ostream& os, const rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

}  // namespace

TEST(ReportCollection, ChromiumDrawsTheMatrix) {
    std::string chromium = find_on_path("chromium");
    if (chromium.empty()) chromium = find_on_path("chromium-browser");
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not on PATH: install Debian's chromium package (scripts/test-deps.sh) to check "
                        "the report as a browser draws it";
    temp_dir dir;
    write_fixture(dir);
    const run_result r = run_program(report_bin(), {"list.txt", "matches.txt", "out", "--log", "run.log"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string shot = dir / "shot.png";
    // The scale factor of 1 makes one page pixel one screenshot pixel; otherwise the 24-pixel
    // cells would measure differently. The window must be large enough to show the whole matrix.
    // The profile goes into the temporary directory, apart from any user's own.
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--hide-scrollbars", "--force-device-scale-factor=1",
                                     "--user-data-dir=" + (dir / "profile"), "--window-size=1000,900",
                                     "--screenshot=" + shot, "file://" + (dir / "out/index.html")};
    if (geteuid() == 0) args.insert(args.begin(), "--no-sandbox");  // chromium refuses root otherwise
    const run_result c = run_program(chromium, args, dir.path());
    // The file decides, not the exit status, which only goes into the message together with the
    // last 600 characters of the error output.
    if (!path_exists(shot))
        GTEST_SKIP() << "chromium could not take a screenshot here (status " << c.status << "): "
                     << c.err.substr(c.err.size() > 600 ? c.err.size() - 600 : 0);

    int w = 0, h = 0, comp = 0;
    // Asking for 3 channels makes stb convert whatever the PNG holds, so pixels are 3 bytes apart
    // even when comp reports 4. The buffer stays in use until stbi_image_free() at the end, since
    // the lambdas below read from it.
    unsigned char* px = stbi_load(shot.c_str(), &w, &h, &comp, 3);
    ASSERT_NE(px, nullptr) << "the screenshot is not a PNG stb reads";
    auto at = [&](int x, int y) {
        const unsigned char* p = px + 3 * (static_cast<std::size_t>(y) * w + x);
        return rgb{p[0], p[1], p[2]};
    };

    // The diagonal's colour marks the matrix: its first and last cells give
    // the matrix's corners and the cell size.
    const rgb diagonal = parse_colour(diagonal_colour);
    // The box starts inside out, so the first matching pixel sets all four sides, and x1 stays -1
    // when none matches. This relies on nothing else on the page coming near the diagonal's
    // colour: one stray pixel outside the matrix would stretch the box.
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    std::size_t not_white = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const rgb c = at(x, y);
            if (c.r < 250 || c.g < 250 || c.b < 250) ++not_white;
            if (!near(c, diagonal)) continue;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    ASSERT_GE(x1, 0) << "no matrix diagonal in the screenshot";
    // The diagonal spans all 6 cells, so a box 144 pixels wide gives 24. One pixel too many gives
    // 145 / 6 = 24.17, outside the tolerance, and the next check demands a height equal to the
    // width.
    const double cell = (x1 - x0 + 1) / static_cast<double>(n_fixture);
    EXPECT_NEAR(cell, 24.0, 0.01);
    EXPECT_NEAR(y1 - y0 + 1, x1 - x0 + 1, 0.5);
    // Half of the cell area, 10368 pixels; the count covers the whole page, text included.
    EXPECT_GT(not_white, std::size_t(6 * 6 * 24 * 24 / 2));  // the matrix is drawn, not blank

    // Row r, column c: above the diagonal the count, below it the verdict.
    auto cell_colour = [&](int row, int col) {
        // Half a cell in from the corner is the middle, away from the borders: row 0, column 1
        // samples x0 + 36, y0 + 12.
        return at(static_cast<int>(x0 + (col + 0.5) * cell), static_cast<int>(y0 + (row + 0.5) * cell));
    };
    // The kind's number indexes the colour table, so the table must keep the order of
    // verdict_kind.
    auto verdict = [](verdict_kind k) { return parse_colour(verdict_colours[static_cast<int>(k)]); };
    // For a pair i < j the verdict is at row j, column i, and the count at row i, column j. (0,2)
    // shows the difference: refused below the diagonal, but coloured as no matches above it. (4,5)
    // has the same colour in both halves.
    const struct {
        int row, col;
        rgb colour;
        const char* what;
    } cases[] = {
        {1, 0, verdict(verdict_kind::verified_h), "(0,1) verified by H"},
        {2, 1, verdict(verdict_kind::verified_f), "(1,2) verified by F"},
        {4, 3, verdict(verdict_kind::verified_e), "(3,4) verified by E"},
        {2, 0, verdict(verdict_kind::refused), "(0,2) refused"},
        {5, 3, verdict(verdict_kind::failed), "(3,5) not matched"},
        {5, 4, verdict(verdict_kind::not_tried), "(4,5) not tried"},
        {4, 5, verdict(verdict_kind::not_tried), "(4,5) not tried, above"},
        {3, 2, verdict(verdict_kind::no_matches), "(2,3) no matches"},
        {0, 2, verdict(verdict_kind::no_matches), "(0,2) no matches, above"},
        {0, 1, parse_colour(count_ramp.back()), "(0,1) has the most matches"},
        {3, 3, diagonal, "diagonal"},
    };
    for (const auto& c : cases) EXPECT_TRUE(near(cell_colour(c.row, c.col), c.colour)) << c.what << ": " << cell_colour(c.row, c.col);
    // (1,2) and (3,4): fewer matches, lighter than (0,1) on the ramp.
    const rgb most = cell_colour(0, 1), fifteen = cell_colour(1, 2), ten = cell_colour(3, 4);
    EXPECT_GT(fifteen.r + fifteen.g + fifteen.b, most.r + most.g + most.b);
    EXPECT_GT(ten.r + ten.g + ten.b, fifteen.r + fifteen.g + fifteen.b);
    stbi_image_free(px);
}
