// Which pairs pellanor-match matches: all, sequential, or a pair file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "collection/pair_selection.h"

namespace {

// The position of a name in `names` becomes the index that pairs refer to. Repeated names are kept
// as separate entries, which the twice.jpg case below relies on; `skipped` names get no index.
image_list list_of(const std::vector<std::string>& names, const std::vector<std::string>& skipped = {}) {
    image_list list;
    for (const std::string& n : names) list.images.push_back({n, n, n + ".key"});
    list.skipped = skipped;
    return list;
}

// Flattens the pairs to one string, so a single comparison checks their number, their order and
// which index comes first. An empty list gives an empty string.
std::string text_of(const std::vector<image_pair>& pairs) {
    std::string s;
    for (const image_pair& p : pairs) s += "(" + std::to_string(p.i) + "," + std::to_string(p.j) + ")";
    return s;
}

}  // namespace

TEST(PairSelection, AllAndSequentialPairsInPairOrder) {
    EXPECT_EQ(text_of(all_pairs(4)), "(0,1)(0,2)(0,3)(1,2)(1,3)(2,3)");
    EXPECT_EQ(all_pairs(1).size(), 0u);
    // 300 images give 300 * 299 / 2 = 44850 unordered pairs, so only the count is compared here.
    EXPECT_EQ(all_pairs(300).size(), 44850u);
    EXPECT_EQ(text_of(sequential_pairs(4, 1)), "(0,1)(1,2)(2,3)");
    // With a window of 2, image i pairs with i+1 and i+2. The window is cut at the end of the
    // list, so image 3 of 5 keeps just (3,4).
    EXPECT_EQ(text_of(sequential_pairs(5, 2)), "(0,1)(0,2)(1,2)(1,3)(2,3)(2,4)(3,4)");
    // A window longer than the list is not an error: it yields the same pairs as all_pairs.
    EXPECT_EQ(text_of(sequential_pairs(3, 10)), text_of(all_pairs(3)));
}

TEST(PairSelection, PairFileInAnyOrderWithRepeatsCollapsed) {
    temp_dir dir;
    const std::string path = dir / "pairs.txt";
    // The list below gives a.jpg to d.jpg the indices 0 to 3. "c.jpg a.jpg" must therefore come
    // out as (0,2) and "d.jpg b.jpg" as (1,3), smaller index first and sorted, whatever the order
    // in the file.
    write_file(path,
               "# a comment\n"
               "c.jpg a.jpg\n"
               "\n"
               "  a.jpg\tb.jpg  \n"
               "a.jpg c.jpg\n"  // the first line's pair again
               "d.jpg b.jpg");  // no line break at the end
    std::vector<image_pair> pairs;
    std::string error;
    ASSERT_TRUE(read_pair_file(path, list_of({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}), pairs, error)) << error;
    EXPECT_EQ(text_of(pairs), "(0,1)(0,2)(1,3)");
    EXPECT_NE(pair_list_hash(pairs), pair_list_hash(all_pairs(4)));

    // `pairs` still holds the three pairs of the first read, so finding it empty shows that a read
    // replaces the old contents. A file without pairs is a success, not an error.
    write_file(path, "");
    ASSERT_TRUE(read_pair_file(path, list_of({"a.jpg", "b.jpg"}), pairs, error)) << error;
    EXPECT_TRUE(pairs.empty());
}

TEST(PairSelection, PairFileErrorsNameTheLine) {
    const struct {
        const char* text;
        const char* error;  // after "<file>:"
    } cases[] = {
        {"a.jpg b.jpg\nx.jpg a.jpg\n", "2: \"x.jpg\" is not an image of the list"},
        {"a.jpg gone.jpg\n", "1: \"gone.jpg\" has no key file (the list's entry was skipped)"},
        {"\n\nb.jpg b.jpg\n", "3: a pair of \"b.jpg\" with itself"},
        {"a.jpg\n", "1: expected two image names \"name_i name_j\", found 1 word"},
        {"a.jpg b.jpg c.jpg\n", "1: expected two image names \"name_i name_j\", found 3 words"},
        {"a.jpg twice.jpg\n", "1: \"twice.jpg\" is listed 2 times, so it names no single image"},
        {"A.JPG b.jpg\n", "1: \"A.JPG\" is not an image of the list"},  // names are exact
    };
    // twice.jpg stands at indices 2 and 4, so the name alone cannot pick one. gone.jpg is present
    // just among the skipped names, which must give a different message from an unknown name.
    const image_list list = list_of({"a.jpg", "b.jpg", "twice.jpg", "c.jpg", "twice.jpg"}, {"gone.jpg"});
    for (const auto& c : cases) {
        temp_dir dir;
        const std::string path = dir / "pairs.txt";
        write_file(path, c.text);
        std::vector<image_pair> pairs;
        std::string error;
        EXPECT_FALSE(read_pair_file(path, list, pairs, error)) << c.text;
        // The whole message is compared, so the line number is checked too. Blank lines count: the
        // "b.jpg b.jpg" line follows two of them and is reported as 3.
        EXPECT_EQ(error, path + ":" + c.error) << c.text;
        EXPECT_TRUE(pairs.empty());
    }
    std::vector<image_pair> pairs;
    std::string error;
    // A file that cannot be opened has no line to name, so the path is followed directly by the
    // reason from the system.
    EXPECT_FALSE(read_pair_file("/nonexistent/pairs.txt", list, pairs, error));
    EXPECT_EQ(error, "/nonexistent/pairs.txt: cannot open the pair file (No such file or directory)");
}
