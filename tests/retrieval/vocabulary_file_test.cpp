// The vocabulary file: written and read back byte for byte, and every kind
// of damage, and what is not a regular file, refused with one reason.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli_support.h"
#include "retrieval/root_sift.h"
#include "retrieval_fixture.h"

using namespace retrieval_fixture;

// Compares encodings rather than trees: decoding and encoding again must give the same bytes,
// first in memory and then through a file.
TEST(VocabularyFile, RoundTripsByteForByte) {
    const std::string& bytes = trained_bytes();
    vocabulary_tree tree;
    std::string why;
    ASSERT_TRUE(decode_vocabulary(bytes, tree, why)) << why;
    EXPECT_EQ(encode_vocabulary(tree), bytes);

    temp_dir dir;
    const std::string path = dir / "vocabulary.bin";
    std::string error;
    ASSERT_TRUE(write_vocabulary_file(path, tree, error)) << error;
    EXPECT_EQ(read_file(path), bytes);
    vocabulary_tree back;
    // The second argument is the largest file size accepted, here 1 GiB.
    ASSERT_TRUE(read_vocabulary_file(path, 1 << 30, back, error)) << error;
    // The words of every descriptor are those of the trained tree.
    const vocabulary_tree original = trained(1);
    std::vector<std::uint8_t> code(length);
    for (const std::vector<float>& image : collection().descriptors)
        for (std::size_t r = 0; r < image.size() / length; r += 7) {
            // Words are looked up by byte codes, so each float descriptor is converted first. The
            // loop takes descriptors 0, 7, 14 and so on of each image.
            root_sift_code(&image[r * length], length, code.data());
            ASSERT_EQ(back.word_of(code.data()), original.word_of(code.data()));
        }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"vocabulary.bin"});  // no temporary left
}

TEST(VocabularyFile, RefusesDamagedFilesWithOneReason) {
    const std::string& good = trained_bytes();
    // Where the node records start, after the header. Each record takes 8 bytes: the first child
    // at +0 and the child count at +4. The centres follow the last record, the root's first.
    const std::size_t nodes_at = 48;
    struct bad_case {
        const char* name;
        std::string bytes;
        const char* why;  // the start of the reason
    };
    // An XOR with a nonzero mask is sure to change the byte. The checksum is left as it was, so it
    // no longer fits.
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    // Cases edited directly must fail on size, magic or checksum. Those built by with_u32 carry a
    // correct checksum, so the check of the field itself has to refuse them.
    const bad_case cases[] = {
        {"empty", "", "not a vocabulary file"},
        {"other magic", "PLNRVOCX" + good.substr(8), "not a vocabulary file"},
        {"header cut", good.substr(0, 30), "truncated: 30 bytes"},
        {"cut short", good.substr(0, good.size() - 100), "checksum mismatch"},
        {"one byte longer", good + "x", "checksum mismatch"},
        {"a flipped byte", flipped, "checksum mismatch"},
        {"newer version", with_u32(good, 8, 2), "vocabulary version 2 is not supported (this build reads version 1)"},
        {"length 0", with_u32(good, 12, 0), "descriptor length 0 is outside 1 to 4096"},
        {"branching 1", with_u32(good, 16, 1), "branching 1 is outside 2 to 256"},
        {"depth 17", with_u32(good, 20, 17), "depth 17 is outside 1 to 16"},
        {"a billion nodes claimed", with_u32(good, 24, 1000000000), "the header claims 1000000000 nodes of 128"},
        {"words miscounted", with_u32(good, 28, 7), "the header claims 7 words, but the tree has"},
        {"too many children", with_u32(good, nodes_at + 4, 9), "node 0 has 9 children (2 to the branching 8)"},
        {"a child out of order", with_u32(good, nodes_at, 2), "node 0's children are not the next nodes"},
    };
    for (const bad_case& c : cases) {
        vocabulary_tree tree;
        std::string why;
        EXPECT_FALSE(decode_vocabulary(c.bytes, tree, why)) << c.name;
        // rfind with position 0 can match at the start alone, so this tests for a prefix and
        // leaves the rest of the reason free.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.name;
    }
    // A leaf that names children, a tree deeper than it says, and a root centre.
    vocabulary_tree tree;
    std::string why;
    ASSERT_TRUE(decode_vocabulary(good, tree, why));
    // Finds the first node without children. Its record starts at nodes_at + 8 * leaf, so for leaf
    // 5 at 48 + 40 = 88.
    std::size_t leaf = 0;
    while (tree.child_count[leaf] != 0) ++leaf;
    EXPECT_FALSE(decode_vocabulary(with_u32(good, nodes_at + 8 * leaf, 5), tree, why));
    EXPECT_EQ(why, "leaf node " + std::to_string(leaf) + " names a first child");
    // Offset 20 is the depth in the header. The tree itself stays as it was, so node 1, one level
    // below the root, now has children where the header allows none.
    EXPECT_FALSE(decode_vocabulary(with_u32(good, 20, 1), tree, why));
    EXPECT_EQ(why.rfind("node 1 has children below the depth 1", 0), 0u) << why;
    std::string centre = good;
    // The first byte of the root's centre. tree.nodes() is read after two refused decodes into the
    // same tree, so this offset relies on a refusal leaving the node count as it was.
    centre[nodes_at + 8 * tree.nodes()] = 3;
    EXPECT_FALSE(decode_vocabulary(with_checksum(centre), tree, why));
    EXPECT_EQ(why, "the root has a centre");

    // A file larger than the run allows is refused before it is read.
    temp_dir dir;
    write_file(dir / "v.bin", good);
    std::string error;
    EXPECT_FALSE(read_vocabulary_file(dir / "v.bin", 1000, tree, error));
    // The operator / binds tighter than +, so the path is joined before the message is appended.
    EXPECT_EQ(error, dir / "v.bin" + ": " + std::to_string(good.size()) +
                         " bytes, more than a vocabulary of this run may hold (1000)");
    // A FIFO is refused without waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_vocabulary_file(dir / "fifo", 1 << 30, tree, error));
    EXPECT_EQ(error, dir / "fifo" + ": the vocabulary is not a regular file");
}
