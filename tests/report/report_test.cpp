// The match-file reader, and pellanor-report end to end on the fixture in
// tests/data/report: images a.png (40 x 30), b.jpg (50 x 20) and c.png (key
// file only, so drawn as a grey box); d.png is listed without a key file and
// dropped, so a, b, c are images 0, 1, 2 as for the matcher.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "io/match_file.h"

namespace fs = std::filesystem;

namespace {

// The fixture sits in the source tree and is only read or copied from here. A test that needs
// broken, renamed or endangered inputs works on copies in a temp_dir.
const fs::path fixture = fs::path(PELLANOR_SOURCE_DIR) / "tests" / "data" / "report";

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened gives
// an empty string rather than an error, so callers check the exit status of the run before they
// trust the text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates p, whose parent folder must exist. The stream closes on return, so a tool
// started afterwards sees the whole content.
void spit(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A fresh directory for one test or one loop pass, removed with its contents at the end of the
// scope, also when an ASSERT returns early. Keep it a plain local: a copy would hold the same path
// and its destructor would remove the directory under the original.
class temp_dir {
public:
    temp_dir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not
        // a temporary string.
        std::string pattern = (fs::temp_directory_path() / "pellanor-report-test-XXXXXX").string();
        if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~temp_dir() {
        // The error_code overload reports a failed removal here instead of throwing, which in a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Quotes s as one word for the POSIX shell. Inside single quotes just the quote itself is special,
// so it is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct run_result {
    // Stays -1 when the command did not exit normally, so it cannot be mistaken for the exit codes
    // 0, 1 and 2 that the tests expect.
    int status = -1;
    std::string out, err;
};

// Runs pellanor-report with args (each quoted) in the working directory cwd.
run_result run_report(const std::vector<std::string>& args, const fs::path& scratch, const fs::path& cwd = {}) {
    std::string cmd;
    // With an empty cwd the command inherits the directory of the test process. Because the cd
    // comes first, relative arguments and redirections resolve against cwd, so scratch has to be
    // an absolute path.
    if (!cwd.empty()) cmd += "cd " + quoted(cwd.string()) + " && ";
    cmd += quoted(PELLANOR_REPORT_BIN);
    for (const std::string& a : args) cmd += " " + quoted(a);
    const fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
    cmd += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    run_result r;
    const int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so the code has to be extracted, and
    // only after a normal exit.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    // The capture files go away before returning, because scratch is often the directory under
    // test: BadMatchFileWritesNothing counts its entries.
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Value of attribute name in the first element matching the regex element.
double attribute(const std::string& element, const std::string& name) {
    // The word boundary before the name and the = right after it keep "x" from matching cx="..."
    // or x1="...".
    const std::regex re("\\b" + name + "=\"([^\"]*)\"");
    std::smatch m;
    // ADD_FAILURE marks the test as failed but lets it run on, hence the 0.0 below for a missing
    // attribute. A value that does not start with a number makes std::stod throw instead.
    if (!std::regex_search(element, m, re)) ADD_FAILURE() << "no " << name << " in " << element;
    return m.empty() ? 0.0 : std::stod(m[1].str());
}

// Returns the opening tags with their attributes, in document order, so index 0 is the first one
// drawn. The boundary after the tag name keeps "line" from matching linearGradient. A match ends
// at the first >, so this relies on > being escaped inside attribute values.
std::vector<std::string> elements(const std::string& svg, const std::string& tag) {
    std::vector<std::string> found;
    const std::regex re("<" + tag + "\\b[^>]*>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

// Returns the value as written, without undoing percent or entity escapes, so it can be used as a
// path just for plain names such as a.png. Without an href the result is empty.
std::string href_of(const std::string& image_element) {
    const std::regex re("\\bhref=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(image_element, m, re) ? m[1].str() : std::string();
}

// Both coordinates must fit the same circle. The tolerance admits values rounded to two decimals,
// which are off by at most 0.005.
bool has_circle_at(const std::string& svg, double cx, double cy) {
    for (const std::string& c : elements(svg, "circle"))
        if (std::abs(attribute(c, "cx") - cx) < 0.006 && std::abs(attribute(c, "cy") - cy) < 0.006) return true;
    return false;
}

}  // namespace

TEST(MatchFileReader, ReadsWhatTheWriterWrites) {
    // One group per image pair in the order (0,1), (0,2), (1,2). Group 1 stays empty to show that
    // a pair without matches survives the round trip.
    std::vector<match_group> written(3);
    written[0] = {feature_match_track(0, 1), feature_match_track(4, 2)};
    written[2] = {feature_match_track(6, 0)};
    std::ostringstream file;
    write_match_blocks(file, 3, written);

    std::istringstream in(file.str() + "\n\n");  // trailing blank lines are fine
    std::vector<match_group> read;
    std::string error;
    // The list holds the keypoint counts of images 0, 1 and 2, which bound the indices: 4 and 2 of
    // pair (0,1) must be below 5 and 7, and 6 and 0 of pair (1,2) below 7 and 3.
    ASSERT_TRUE(read_match_blocks(in, "m.txt", {5, 7, 3}, read, error)) << error;
    ASSERT_EQ(read.size(), 3u);
    ASSERT_EQ(read[0].size(), 2u);
    EXPECT_EQ(read[0][1].first, 4);
    EXPECT_EQ(read[0][1].second, 2);
    EXPECT_TRUE(read[1].empty());
    ASSERT_EQ(read[2].size(), 1u);
    EXPECT_EQ(read[2][0].first, 6);

    // The blocks of some pairs only, in pair order: the others have no matches.
    const struct {
        // A block is a line "i j", a line with the match count, then that many "first second"
        // lines. The last case uses 4 and 6, the highest valid indices for 5 and 7 keypoints.
        const char* text;
        std::size_t pair_with_match;  // 3: none
    } subsets[] = {{"", 3}, {"0 2\n1\n4 2\n", 1}, {"0 1\n0\n0 2\n0\n", 3}, {"0 1\n1\n4 6\n1 2\n0\n", 0}};
    // The vector read is reused from case to case, so the size checks also show that old content
    // is replaced: the match of pair 1 from the first subset must be gone after the second.
    for (const auto& c : subsets) {
        std::istringstream sub(c.text);
        ASSERT_TRUE(read_match_blocks(sub, "m.txt", {5, 7, 3}, read, error)) << c.text << ": " << error;
        ASSERT_EQ(read.size(), 3u) << c.text;
        for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(read[p].size(), p == c.pair_with_match ? 1u : 0u) << c.text;
    }

    // A list of fewer than two images has no pairs: only an empty file fits.
    std::istringstream empty("");
    // read still holds three groups from the loop above, so the reader has to empty it for a list
    // without pairs.
    EXPECT_TRUE(read_match_blocks(empty, "m.txt", {5}, read, error)) << error;
    EXPECT_TRUE(read.empty());
    std::istringstream one_block("0 1\n0\n");
    // The block itself is well formed; it fails because a list of one image has no pair (0,1).
    EXPECT_FALSE(read_match_blocks(one_block, "m.txt", {5}, read, error));
}

TEST(MatchFileReader, RejectsBadFilesNamingTheLine) {
    // Three images with 5, 7 and 3 keypoints: pairs (0,1), (0,2), (1,2).
    struct bad_case {
        const char* text;
        // The start of the expected message, not necessarily all of it.
        const char* error;
    };
    const bad_case cases[] = {
        {"0 2\n0\n0 1\n0\n1 2\n0\n", "m.txt:3: the block of pair \"0 1\" is out of pair order: it follows pair \"0 2\""},
        {"0 1\n0\n1 2\n0\n0 2\n0\n", "m.txt:5: the block of pair \"0 2\" is out of pair order: it follows pair \"1 2\""},
        {"0 1\n0\n0 1\n0\n", "m.txt:3: the block of pair \"0 1\" is out of pair order"},  // repeated
        {"1 0\n0\n", "m.txt:1: \"1 0\" is not a pair i < j of the list's 3 images"},
        {"1 1\n0\n", "m.txt:1: \"1 1\" is not a pair i < j"},
        {"0\n0\n", "m.txt:1: expected the block of a pair \"i j\", found \"0\""},
        {"0 1\n1\n5 0\n0 2\n0\n1 2\n0\n", "m.txt:3: keypoint index 5 of pair \"0 1\" is out of range: image 0 has 5"},
        {"0 1\n0\n0 2\n1\n0 3\n1 2\n0\n", "m.txt:5: keypoint index 3 of pair \"0 2\" is out of range: image 2 has 3"},
        {"0 1\n1\n-1 0\n", "m.txt:3: expected a match \"first second\" of pair \"0 1\", found \"-1 0\""},
        {"0 1\n1\n1 2 3\n", "m.txt:3: expected a match"},
        {"0 1\nx\n", "m.txt:2: expected the match count of pair \"0 1\", found \"x\""},
        {"0 1\n2\n0 0\n", "m.txt:4: file ends inside the block of pair \"0 1\" after 1 of 2 matches"},  // early end
        {"0 1\n0\n0 2\n", "m.txt:4: file ends before the match count of pair \"0 2\""},
        {"0 1\n0\n0 2\n0\n1 2\n0\n2 3\n0\n", "m.txt:7: \"2 3\" is not a pair i < j of the list's 3 images"},
        {"0 1\n99999999999999999999999\n", "m.txt:2: expected the match count"},
    };
    for (const bad_case& c : cases) {
        std::istringstream in(c.text);
        // Starts with one group so that the emptiness check below proves that a failed read clears
        // the output.
        std::vector<match_group> read(1);
        std::string error;
        EXPECT_FALSE(read_match_blocks(in, "m.txt", {5, 7, 3}, read, error)) << c.text;
        // rfind with position 0 can match at the very start only, which makes this a prefix test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error << "\nfor: " << c.text;
        EXPECT_TRUE(read.empty());
    }

    std::vector<match_group> read;
    std::string error;
    EXPECT_FALSE(read_matches("/nonexistent/m.txt", {1, 1}, read, error));
    // The system's own text for ENOENT is used, since its wording differs between platforms.
    EXPECT_EQ(error, "/nonexistent/m.txt: cannot be opened (" + std::string(std::strerror(ENOENT)) + ")");
}

TEST(ReportTool, DrawsEveryPairWithMatches) {
    temp_dir tmp;
    const fs::path outdir = tmp.path / "report" / "nested";  // created on the way
    const run_result r = run_report({(fixture / "list.txt").string(), (fixture / "matches.txt").string(),
                                     outdir.string()},
                                    tmp.path);
    // Fatal, because everything below reads files that exist after a successful run only.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[SKIP] Cannot find "), std::string::npos);  // d.png, as the matcher says
    EXPECT_TRUE(fs::exists(outdir / "pair_0_1.svg"));
    EXPECT_FALSE(fs::exists(outdir / "pair_0_2.svg"));  // no matches, no drawing
    EXPECT_TRUE(fs::exists(outdir / "pair_1_2.svg"));

    // Pair (0,1): a.png and b.jpg side by side, three lines.
    const std::string svg = slurp(outdir / "pair_0_1.svg");
    EXPECT_EQ(elements(svg, "line").size(), 3u);
    // Two circles per line, one at each matched keypoint.
    EXPECT_EQ(elements(svg, "circle").size(), 6u);
    const std::vector<std::string> images = elements(svg, "image");
    ASSERT_EQ(images.size(), 2u);
    // The href is relative to the folder of the SVG, so it is resolved against outdir.
    // fs::equivalent compares the files themselves, so the spelling of the relative path does not
    // matter.
    EXPECT_TRUE(fs::equivalent(outdir / href_of(images[0]), fixture / "a.png")) << images[0];
    EXPECT_TRUE(fs::equivalent(outdir / href_of(images[1]), fixture / "b.jpg")) << images[1];
    EXPECT_EQ(href_of(images[0]).rfind("../", 0), 0u);  // relative, not copied
    // Images keep their pixel size in SVG units, which is why keypoint coordinates can be added to
    // the image's corner below without scaling.
    EXPECT_EQ(attribute(images[0], "width"), 40);
    EXPECT_EQ(attribute(images[0], "height"), 30);
    EXPECT_EQ(attribute(images[1], "width"), 50);
    EXPECT_EQ(attribute(images[1], "height"), 20);
    // The corners are read from the drawing, so the checks do not depend on its margins or the gap
    // between the images.
    const double ax = attribute(images[0], "x"), ay = attribute(images[0], "y");
    const double bx = attribute(images[1], "x"), by = attribute(images[1], "y");
    EXPECT_GE(bx, ax + 40);  // side by side
    EXPECT_EQ(ay, by);
    // a's keypoint 0 at column 10, row 5; b's keypoint 2 at column 25, row 15
    // (pixel centres, hence + 0.5).
    EXPECT_TRUE(has_circle_at(svg, ax + 10.5, ay + 5.5));
    EXPECT_TRUE(has_circle_at(svg, bx + 25.5, by + 15.5));
    const std::string first_line = elements(svg, "line")[0];
    // The first line runs from a's keypoint in column 10 to b's in column 40, each shifted by half
    // a pixel.
    EXPECT_DOUBLE_EQ(attribute(first_line, "x1"), ax + 10.5);
    EXPECT_DOUBLE_EQ(attribute(first_line, "x2"), bx + 40.5);
    EXPECT_NE(svg.find("a.png (image 0, left)"), std::string::npos);
    EXPECT_NE(svg.find("b.jpg (image 1, right)"), std::string::npos);
    // The angle brackets pin the whole text of the element, so "13 matches" or a subsample note
    // would not pass.
    EXPECT_NE(svg.find(">3 matches<"), std::string::npos);

    // Pair (1,2): c.png has no image file, so a grey box of its keypoints'
    // extent (columns up to 33, rows up to 19.6).
    const std::string svg12 = slurp(outdir / "pair_1_2.svg");
    // Only b.jpg is embedded; the box found below stands in for c.png.
    EXPECT_EQ(elements(svg12, "image").size(), 1u);
    std::vector<std::string> boxes;
    for (const std::string& rect : elements(svg12, "rect"))
        if (rect.find("class=\"image-missing\"") != std::string::npos) boxes.push_back(rect);
    ASSERT_EQ(boxes.size(), 1u);
    // Columns 0 to 33 make a width of 34, and the lowest row, 19.6, gives a height of 20.
    EXPECT_EQ(attribute(boxes[0], "width"), 34);
    EXPECT_EQ(attribute(boxes[0], "height"), 20);
    EXPECT_NE(svg12.find("no image file for c.png"), std::string::npos);
    EXPECT_EQ(elements(svg12, "line").size(), 2u);

    // The index lists the pairs with a drawing; every pair is in the matrix
    // data: (0,1) and (1,2) matched and drawn (0x32), (0,2) without matches (1).
    const std::string html = slurp(outdir / "index.html");
    EXPECT_EQ(count_of(html, "<tr><td>"), 2u);
    EXPECT_NE(html.find("<tr><td><a href=\"pair_0_1.svg\">0 1</a></td><td>a.png</td><td>b.jpg</td>"
                        "<td class=\"count\">3</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<a href=\"pair_1_2.svg\""), std::string::npos);
    EXPECT_EQ(html.find("pair_0_2.svg"), std::string::npos);
    EXPECT_NE(html.find("\"cells\":\"MgEy\""), std::string::npos);
}

TEST(ReportTool, RelativeOutputFolderAndSubsample) {
    temp_dir tmp;
    // The run starts in this folder while its captured output goes to tmp.path, so a relative
    // output folder resolved against the wrong place would show.
    const fs::path work = tmp.path / "work";
    fs::create_directories(work);
    // Seven matches for pair (0,1): match k is a's keypoint k % 4 with b's k % 3.
    const fs::path matches = tmp.path / "m.txt";
    // Pair (0,2) has an explicit empty block, and pair (1,2) has one match, which is below the
    // limit of 3 set on the command line.
    spit(matches, "0 1\n7\n0 0\n1 1\n2 2\n3 0\n0 1\n1 2\n2 0\n0 2\n0\n1 2\n1\n0 1\n");
    const run_result r = run_report({(fixture / "list.txt").string(), matches.string(), "out/rep", "--max-lines", "3"},
                                    tmp.path, work);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path outdir = work / "out" / "rep";
    const std::string svg = slurp(outdir / "pair_0_1.svg");
    const std::vector<std::string> images = elements(svg, "image");
    ASSERT_EQ(images.size(), 2u);
    // The image links must lead from the relative output folder back to the list's own folder.
    EXPECT_TRUE(fs::equivalent(outdir / href_of(images[0]), fixture / "a.png")) << images[0];
    EXPECT_TRUE(fs::equivalent(outdir / href_of(images[1]), fixture / "b.jpg")) << images[1];

    // Three of seven lines, spread evenly: matches k * 7 / 3 = 0, 2, 4, that
    // is b's keypoints 0, 2, 1 (columns 40, 25, 2); said in the legend.
    const std::vector<std::string> lines = elements(svg, "line");
    ASSERT_EQ(lines.size(), 3u);
    const double bx = attribute(images[1], "x");
    // The right end tells which match was drawn, since b's three keypoints lie in different
    // columns.
    EXPECT_DOUBLE_EQ(attribute(lines[0], "x2"), bx + 40.5);
    EXPECT_DOUBLE_EQ(attribute(lines[1], "x2"), bx + 25.5);
    EXPECT_DOUBLE_EQ(attribute(lines[2], "x2"), bx + 2.5);
    const std::regex stroke("stroke=\"([^\"]*)\"");
    std::smatch s0, s1;
    // Both searches must succeed before the captures are read. The captures point into the strings
    // in lines, which therefore have to outlive them.
    ASSERT_TRUE(std::regex_search(lines[0], s0, stroke) && std::regex_search(lines[1], s1, stroke));
    EXPECT_NE(s0[1].str(), s1[1].str());  // neighbouring lines in different colours
    EXPECT_NE(svg.find("7 matches; 3 drawn, an even subsample"), std::string::npos);
    // The limit applies to each pair by itself, so the single match of this pair is still drawn.
    EXPECT_EQ(elements(slurp(outdir / "pair_1_2.svg"), "line").size(), 1u);
}

TEST(ReportTool, ColmapExportByteForByte) {
    temp_dir tmp;
    const fs::path out = tmp.path / "colmap.txt";
    const run_result r = run_report(
        {"--colmap", out.string(), (fixture / "list.txt").string(), (fixture / "matches.txt").string()}, tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the complete file, so the order of blocks, blank lines and the final newline count
    // as well.
    EXPECT_EQ(slurp(out), slurp(fixture / "colmap_expected.txt"));
}

// The export is never a file the report reads, however it is spelled.
TEST(ReportTool, TheExportNeverWritesOverWhatItReads) {
    temp_dir tmp;
    // Works on copies, so that a failing check would overwrite these and not the fixture. The
    // image files are left out: the exact stderr below shows that the export does not complain
    // about them.
    for (const char* name : {"list.txt", "matches.txt", "a.key", "b.key", "c.key"})
        fs::copy_file(fixture / name, tmp.path / name);
    // Has to exist for the path through sub/.. to resolve.
    fs::create_directory(tmp.path / "sub");
    const std::string dir = tmp.path.string();
    // out is the export path as given on the command line; input is how the message names the file
    // it collides with, by role and plain path.
    const struct {
        std::string out, input;
    } cases[] = {
        {dir + "/./matches.txt", "the match file of this run (" + dir + "/matches.txt)"},
        {dir + "/sub/../list.txt", "the image list of this run (" + dir + "/list.txt)"},
        {dir + "/a.key", "a key file of this run (" + dir + "/a.key)"},
    };
    for (const auto& c : cases) {
        const auto inputs = [&] {
            return slurp(tmp.path / "list.txt") + slurp(tmp.path / "matches.txt") + slurp(tmp.path / "a.key");
        };
        const std::string before = inputs();
        const run_result r = run_report({"--colmap", c.out, dir + "/list.txt", dir + "/matches.txt"}, tmp.path);
        EXPECT_EQ(r.status, 1);
        // The whole stderr is compared. The skip message comes first, so the list has been
        // processed by the time the export is refused, and the refusal repeats the path as the
        // user spelled it.
        EXPECT_EQ(r.err, "[SKIP] Cannot find " + dir + "/d.key\n[ERROR] Cannot create " + c.out + ": it is " +
                             c.input + "\n");
        EXPECT_EQ(inputs(), before);
    }
}

TEST(ReportTool, BadMatchFileWritesNothing) {
    struct bad_case {
        const char* what;
        const char* text;
        const char* line;
    };
    // The first and last cases start with a complete, valid block, so they also show that nothing
    // is drawn or exported before the whole match file has been read.
    const bad_case cases[] = {
        {"pair order", "0 1\n3\n0 0\n1 2\n3 1\n1 2\n0\n0 2\n0\n", ":8: "},
        {"index beyond the key file", "0 1\n3\n0 0\n1 3\n3 1\n0 2\n0\n1 2\n0\n", ":4: "},
        {"early end", "0 1\n3\n0 0\n1 2\n3 1\n0 2\n0\n1 2\n2\n2 0\n", ":11: "},
    };
    for (const bad_case& c : cases) {
        temp_dir tmp;
        // The list and keys of the fixture, next to the bad match file.
        for (const char* f : {"list.txt", "a.key", "b.key", "c.key", "a.png", "b.jpg"})
            fs::copy_file(fixture / f, tmp.path / f);
        // The space in the name checks that the path is reported whole.
        const fs::path matches = tmp.path / "bad matches.txt";
        spit(matches, c.text);
        const fs::path list = tmp.path / "list.txt";

        const fs::path outdir = tmp.path / "report";
        const fs::path colmap = tmp.path / "colmap.txt";
        // Both modes run on the same bad file before the checks, so the directory count at the end
        // covers the two together.
        const run_result runs[] = {
            run_report({list.string(), matches.string(), outdir.string()}, tmp.path),
            run_report({"--colmap", colmap.string(), list.string(), matches.string()}, tmp.path),
        };
        for (const run_result& r : runs) {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(count_of(r.err, "[ERROR] "), 1u) << c.what << ": " << r.err;
            const std::size_t at = r.err.find("[ERROR] ");
            // The first [ERROR] must be the one with this path and line; skip messages may come
            // before it.
            EXPECT_EQ(r.err.find("[ERROR] " + matches.string() + c.line), at) << c.what << ": " << r.err;
            EXPECT_EQ(r.err.back(), '\n');
        }
        EXPECT_FALSE(fs::exists(outdir)) << c.what;
        EXPECT_FALSE(fs::exists(colmap)) << c.what;
        // Counts direct entries only, so a stray output folder would add one, whatever it
        // contained.
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(tmp.path)) (void)e, ++files;
        EXPECT_EQ(files, 7u) << c.what;  // the copies and the match file, nothing else
    }
}

TEST(ReportTool, OutsideNamesAreEscaped) {
    temp_dir tmp;
    const std::string odd = "x&<y>\"'#%.png";  // legal on disk, hostile to markup and URLs
    fs::copy_file(fixture / "a.png", tmp.path / odd);
    // The key file has the image's name with .key in place of the extension, odd characters
    // included.
    fs::copy_file(fixture / "a.key", tmp.path / "x&<y>\"'#%.key");
    fs::copy_file(fixture / "b.jpg", tmp.path / "b.jpg");
    fs::copy_file(fixture / "b.key", tmp.path / "b.key");
    spit(tmp.path / "list.txt", odd + "\nb.jpg\n");
    spit(tmp.path / "m.txt", "0 1\n1\n0 2\n");
    const fs::path outdir = tmp.path / "r";
    const run_result r =
        run_report({(tmp.path / "list.txt").string(), (tmp.path / "m.txt").string(), outdir.string()}, tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;

    // The form for text and attributes: markup characters and quotes become entities, while # and
    // % stay as they are.
    const std::string escaped = "x&amp;&lt;y&gt;&quot;&#39;#%.png";
    // The form for links: # and % need encoding too, since a raw # would start a fragment and a
    // raw % an escape sequence. The ../ leads from r to the image's folder.
    const std::string url = "../x%26%3Cy%3E%22%27%23%25.png";
    for (const char* f : {"index.html", "pair_0_1.svg"}) {
        const std::string text = slurp(outdir / f);
        EXPECT_EQ(text.find(odd), std::string::npos) << f;
        EXPECT_NE(text.find(escaped), std::string::npos) << f;
    }
    EXPECT_NE(slurp(outdir / "pair_0_1.svg").find("href=\"" + url + "\""), std::string::npos);
    // In the index's matrix data, a JSON string that cannot end its script element.
    EXPECT_NE(slurp(outdir / "index.html").find("\"x\\u0026\\u003cy\\u003e\\\"'#%.png\""), std::string::npos);

    // COLMAP's layout is plain text: the names as listed.
    const run_result c = run_report({"--colmap", (tmp.path / "c.txt").string(), (tmp.path / "list.txt").string(),
                                     (tmp.path / "m.txt").string()},
                                    tmp.path);
    ASSERT_EQ(c.status, 0) << c.err;
    // A block is the two image names, one line per match, then an empty line.
    EXPECT_EQ(slurp(tmp.path / "c.txt"), odd + " b.jpg\n0 2\n\n");
}

TEST(ReportTool, WrongCommandLineGivesUsage) {
    temp_dir tmp;
    const std::string list = (fixture / "list.txt").string(), matches = (fixture / "matches.txt").string();
    const std::string out = (tmp.path / "o").string();
    // Covers missing and surplus arguments, an option without its value, a zero or partly numeric
    // limit, an unknown option, and --max-lines combined with --colmap.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {list, matches},
        {list, matches, out, "extra"},
        {list, matches, out, "--max-lines"},
        {list, matches, out, "--max-lines", "0"},
        {list, matches, out, "--max-lines", "12x"},
        {list, matches, out, "--bogus"},
        {"--colmap", out, list},
        {"--colmap", out, list, matches, "--max-lines", "3"},
    };
    for (const std::vector<std::string>& args : wrong) {
        const run_result r = run_report(args, tmp.path);
        // Exit code 2 marks a wrong command line, as opposed to 1 for a run that fails on its
        // files.
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_EQ(r.err.rfind("[ERROR] ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
        // The cases share this path, so the check also relies on the earlier ones not having
        // created it.
        EXPECT_FALSE(fs::exists(out));
    }
    const run_result help = run_report({"--help"}, tmp.path);
    // Help that was asked for is a success and goes to stdout, unlike the usage text after an
    // error.
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("pellanor-report --colmap OUT.txt LIST MATCHES"), std::string::npos);
}

TEST(ReportTool, UnusableListKeyFileOrFolder) {
    temp_dir tmp;
    for (const char* f : {"list.txt", "a.key", "b.key", "c.key", "matches.txt"})
        fs::copy_file(fixture / f, tmp.path / f);
    const std::string list = (tmp.path / "list.txt").string(), matches = (tmp.path / "matches.txt").string();
    const fs::path outdir = tmp.path / "report";

    run_result r = run_report({(tmp.path / "none.txt").string(), matches, outdir.string()}, tmp.path);
    EXPECT_EQ(r.status, 1);
    const std::string no_such_file = std::strerror(ENOENT);
    // The comparison is exact because the list is opened first: no skip message can precede this
    // error.
    EXPECT_EQ(r.err, "[ERROR] " + (tmp.path / "none.txt").string() + ": cannot be opened (" + no_such_file + ")\n");

    r = run_report({list, (tmp.path / "none.txt").string(), outdir.string()}, tmp.path);
    EXPECT_EQ(r.status, 1);
    // Searches instead of comparing the whole text, since the list has been read by now and its
    // skip message for d.png comes along.
    EXPECT_NE(r.err.find("[ERROR] " + (tmp.path / "none.txt").string() + ": cannot be opened (" + no_such_file + ")\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(outdir));

    // The header announces 3 keypoints and one complete record follows. Keypoints count from 0, so
    // the error names keypoint 1, the first one missing.
    spit(tmp.path / "b.key", "3 2\n10 40 1 0\n1 1\n");  // two records short
    r = run_report({list, matches, outdir.string()}, tmp.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.err, "[ERROR] " + (tmp.path / "b.key").string() + ": keypoint 1"), 1u) << r.err;
    EXPECT_FALSE(fs::exists(outdir));

    // Restores the good key file, so that the next run can fail on the output folder alone.
    // Without overwrite_existing, copy_file would throw because the target exists.
    fs::copy_file(fixture / "b.key", tmp.path / "b.key", fs::copy_options::overwrite_existing);
    spit(outdir, "a file where the folder should go");
    r = run_report({list, matches, outdir.string()}, tmp.path);
    EXPECT_EQ(r.status, 1);
    // Taking the rest of stderr from the first [ERROR] checks that nothing follows the message. If
    // there is no such message, substr throws and the test fails.
    EXPECT_EQ(r.err.substr(r.err.find("[ERROR]")),
              "[ERROR] Cannot create the folder " + outdir.string() + ": " + std::strerror(ENOTDIR) + "\n");
}
