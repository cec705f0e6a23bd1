// Hostile input for the list, key-file and output-file code: every case must
// give one clear error line (or a documented acceptance), never a crash, a
// hang, a success, or memory sized by a header rather than by the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "io/file_streams.h"
#include "io/input_files.h"
#include "io/output_file.h"

// Bytes allocated with operator new while a tally is set on this thread.
// Replacing the global allocator would hide allocation mismatches from
// AddressSanitizer, so a sanitizer build goes without the count.
#if defined(__SANITIZE_ADDRESS__)
#define PELLANOR_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested #if because a preprocessor without __has_feature cannot
// parse its call, even on the right of a failed defined() check.
#define PELLANOR_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef PELLANOR_COUNT_ALLOCATIONS
#define PELLANOR_COUNT_ALLOCATIONS 1
#endif

namespace {
// Null means nothing is counted. While set, it points at a local variable of the running test, so
// it must go back to null before that variable's scope ends. Being thread_local, it leaves
// allocations made by other threads out of the sum.
thread_local std::size_t* allocation_tally = nullptr;
}

#if PELLANOR_COUNT_ALLOCATIONS
// The replacements pair malloc with free, which the compiler cannot see
// through the inlined standard allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // The sum grows by the requested size and no delete lowers it, so it is the total ever asked
    // for, not the peak in use. A vector that regrows is counted once for each buffer it took.
    if (allocation_tally) *allocation_tally += n;
    // malloc(0) may return null, which would look like exhausted memory here. Asking for one byte
    // keeps the rule that operator new returns a usable pointer or throws.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwarding to the scalar form counts an array allocation once and gives it the same malloc
// origin, which the array deletes below rely on when they call free.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

const std::string bin = PELLANOR_BIN;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Expected messages are built from the system's own text for the error number, so the tests do not
// depend on how the C library words it.
std::string reason(int error_number) { return std::strerror(error_number); }

// Parses text held in memory; "k.key" is just the label that error messages start with, and no
// such file is opened. Each refusal that goes through here is also checked for leaving no
// half-read keypoints behind.
feature_set parse(const std::string& text, std::string& error) {
    feature_set feats;
    if (!parse_key_file(text.data(), text.size(), "k.key", feats, error)) {
        EXPECT_TRUE(feats.empty());
    }
    return feats;
}

struct key_case {
    std::string content;
    std::string problem;  // after "k.key: "; empty when the file is accepted
};

}  // namespace

TEST(KeyFileReader, RefusesWhatTheHeaderClaimsBeyondTheFile) {
    // Eight numbers fit a header of "1 4": four for position, scale and orientation, then four
    // descriptor values.
    const std::string record = "1 2 3 4 1 2 3 4\n";
    // Keypoints and descriptor values are numbered from 0 in the messages: in "1 2 3 4 1 inf 3 4"
    // the first four numbers are the geometry, so inf is descriptor value 1. The count 2147483647
    // passes the header check and fails at keypoint 1, where the data ends, while 2147483648 is
    // refused in the header. The digit 4 with 300 zeros would fit a double, yet it is refused,
    // unlike the short spelling 1e300. The string with a zero byte needs its explicit length of
    // 21, or it would end at that byte.
    const std::vector<key_case> cases = {
        // Descriptor lengths beyond any descriptor, whatever the rest of the file holds.
        {"1 1000000000000\n", "descriptor length 1000000000000 in the header is above the limit of 4096"},
        {"1 300000000\n1 2 3 4 5 6 7 8 9 10 11 12\n", "descriptor length 300000000 in the header is above the limit of 4096"},
        {"0 99999999999999999999999\n", "descriptor length 99999999999999999999999 in the header is above the limit of 4096"},
        {"1 4097\n", "descriptor length 4097 in the header is above the limit of 4096"},
        {"1 4096\n1 2 3 4\n", "keypoint 0: missing or malformed descriptor value 0 of 4096"},
        {"99999999999999999999 4\n", "keypoint count in the header is too large"},
        {"2147483648 4\n", "keypoint count in the header is too large"},
        {"2147483647 4\n" + record, "keypoint 1: missing or malformed position, scale or orientation"},
        // Records or anything else after the last one the header promises.
        {"1 4\n" + record + record, "unexpected \"1\" after the 1 keypoint the header promises"},
        {"1 4\n" + record + "5", "unexpected \"5\" after the 1 keypoint the header promises"},
        {"0 128\ngarbage\n", "unexpected \"garbage\" after the 0 keypoints the header promises"},
        {"1 4\n" + record + "\x01\xff", "unexpected \"??\" after the 1 keypoint the header promises"},
        {"1 4\n" + record + std::string(40, 'x'), "unexpected \"xxxxxxxxxxxxxxxxxxxxxxxx...\" after the 1 keypoint the header promises"},
        {"1 4\n" + record + " \n\t\r\n", ""},  // white space alone is no record
        // Values a key file cannot hold.
        {"1 4\n1 2 nan 4 1 2 3 4\n", "keypoint 0: missing or malformed position, scale or orientation"},
        {"1 4\n1e39 2 3 4 1 2 3 4\n", "keypoint 0: missing or malformed position, scale or orientation"},
        {"1 4\n1 2 3 4 1 inf 3 4\n", "keypoint 0: missing or malformed descriptor value 1 of 4"},
        {"1 4\n1 2 3 4 1 2 1e999 4\n", "keypoint 0: missing or malformed descriptor value 2 of 4"},
        {"1 4\n1 2 3 4 0x10 2 3 4\n", "keypoint 0: missing or malformed descriptor value 0 of 4"},
        {"1 4\n1 2 3 4 1 2 3 4" + std::string(300, '0') + "\n", "keypoint 0: missing or malformed descriptor value 3 of 4"},
        {std::string("1 4\n1 2 3\0 4 1 2 3 4\n", 21), "keypoint 0: missing or malformed position, scale or orientation"},
        {"1.5 4\n", "missing or non-numeric keypoint count in the header"},
        {"1 4x\n", "missing or non-numeric descriptor length in the header"},
    };
    for (const key_case& c : cases) {
        std::string error;
        const feature_set feats = parse(c.content, error);
        if (c.problem.empty()) {
            EXPECT_EQ(error, "") << c.content;
            EXPECT_EQ(feats.size(), 1u) << c.content;
        } else {
            // The whole message is compared, prefix included, so a second problem or extra text
            // added to it would fail the case.
            EXPECT_EQ(error, "k.key: " + c.problem) << c.content;
        }
    }
}

TEST(KeyFileReader, ReadsValuesAsStreamExtractionDoes) {
    std::string error;
    // With a header of "2 2" each keypoint takes six numbers: four for the geometry and two for
    // the descriptor. Signs, a bare leading or trailing point and exponents are all mixed in.
    const feature_set feats = parse("2 2\n-1.5 2.25 3 0.5 7 -8\n+4 1e-3 .5 6. 1e300 0.1\n", error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(feats.size(), 2u);
    // The first number of a record is y and the second is x, so swapping the two in the parser
    // would show here.
    EXPECT_EQ(feats[0].y, -1.5f);
    EXPECT_EQ(feats[0].x, 2.25f);
    EXPECT_EQ(feats[0].scale, 3.0f);
    EXPECT_EQ(feats[0].ori, 0.5f);
    EXPECT_EQ(feats[0].descr, (std::vector<double>{7, -8}));
    EXPECT_EQ(feats[1].index, 1);
    EXPECT_EQ(feats[1].y, 4.0f);
    EXPECT_EQ(feats[1].x, 1e-3f);  // rounded once, to float, not through double
    EXPECT_EQ(feats[1].ori, 6.0f);
    // 1e300 is far beyond the float range, so this also shows that descriptor values are kept as
    // doubles, unlike the geometry.
    EXPECT_EQ(feats[1].descr, (std::vector<double>{1e300, 0.1}));

    // Every value through the standard extraction, for a set of awkward decimals.
    const std::vector<std::string> values = {"0.1", "16777217", "3.4028235e38", "1.17549435e-38", "1e-45",
                                             "-0", "7.00000047683715820312500001", "1e-50"};
    for (const std::string& v : values) {
        // The reference is the standard stream reading the same text. The values probe the edges
        // of float: 16777217 is 2^24 + 1 and has no exact float, 1e-45 rounds to the smallest
        // subnormal, and 1e-50 underflows to zero, which the parser must accept as well.
        std::istringstream ref(v);
        float want = 0;
        ref >> want;
        std::string e;
        // The same text is placed twice, as y and as the single descriptor value, so one parse
        // tests both the float and the double conversion. The three zeros fill x, scale and
        // orientation.
        const feature_set one = parse("1 1\n" + v + " 0 0 0 " + v + "\n", e);
        ASSERT_EQ(e, "") << v;
        double want_d = 0;
        std::istringstream(v) >> want_d;
        // Comparing bytes rather than using == tells -0 from 0, which compare equal as numbers.
        EXPECT_EQ(std::memcmp(&one[0].y, &want, sizeof want), 0) << v;
        EXPECT_EQ(std::memcmp(&one[0].descr[0], &want_d, sizeof want_d), 0) << v;
    }
}

TEST(KeyFileReader, MemoryFollowsWhatTheFileHolds) {
#if !PELLANOR_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted in a sanitizer build";
#else
    // Headers promising billions of keypoints or the longest descriptors, in
    // files of a few dozen bytes: what is set aside must be sized by the bytes.
    const std::vector<std::string> files = {
        "2000000000 4096\n1 2 3 4 5 6 7 8 9 10 11 12 13\n",
        "1 4096\n1 2 3 4 1 2 3 4\n",
        "2147483647 1\n1 2 3 4 5\n1 2 3 4 5\n",
        "2 300000000\n",
    };
    for (const std::string& f : files) {
        // Declared inside the loop, so each file starts from zero.
        std::size_t allocated = 0;
        feature_set feats;
        std::string error;
        // The tally covers the parse call alone. The result objects are built before it is set,
        // and it is cleared before the checks, whose own messages may allocate.
        allocation_tally = &allocated;
        const bool ok = parse_key_file(f.data(), f.size(), "k.key", feats, error);
        allocation_tally = nullptr;
        EXPECT_FALSE(ok) << f;
        // The bound is well below one full descriptor: 4096 doubles take 32768 bytes, so reserving
        // even a single one on the header's word would fail here.
        EXPECT_LT(allocated, 8192u) << f;
    }
#endif
}

namespace {

// What a path in a fresh folder is made into before it is read or written.
enum class node { absent, regular, folder, fifo, symlink_to_regular, dangling_symlink, symlink_loop, device };

// Makes it; false when this machine does not allow it (a device node
// needs the right to create one).
bool make_node(const std::string& path, node kind) {
    switch (kind) {
        case node::absent:
            return true;
        case node::regular:
            // The text serves two purposes: it lets a test see whether the file was overwritten,
            // and as a key file it fails at the keypoint count because "old" is no number.
            write_file(path, "old content\n");
            return true;
        case node::folder:
            return mkdir(path.c_str(), 0755) == 0;
        case node::fifo:
            return mkfifo(path.c_str(), 0644) == 0;
        case node::symlink_to_regular:
            // The target lies beside the link under a derived name, so a caller can look at path +
            // ".target" to see whether something was written through the link.
            write_file(path + ".target", "old content\n");
            return symlink((path + ".target").c_str(), path.c_str()) == 0;
        case node::dangling_symlink:
            return symlink((path + ".nowhere").c_str(), path.c_str()) == 0;
        case node::symlink_loop:
            // The link names itself, so resolving it never ends and the system reports ELOOP.
            return symlink(path.c_str(), path.c_str()) == 0;
        case node::device:
            return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;  // as /dev/null
    }
    // Each enumerator returns inside the switch, so this is reached only for a value outside the
    // enumeration.
    return false;
}

// The kind of file at path now (lstat: links are not followed).
mode_t kind_of(const std::string& path) {
    struct stat st;
    // The mask drops the permission bits and keeps the file type. Zero matches none of the file
    // types, so it can stand for "nothing there".
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

}  // namespace

TEST(KeyFileReader, ReadsOnlyRegularFilesAndSaysWhyNot) {
    struct type_case {
        node kind;
        std::string problem;
    };
    const std::vector<type_case> cases = {
        {node::regular, "missing or non-numeric keypoint count in the header"},  // "old content"
        {node::folder, "not a regular file"},
        {node::fifo, "not a regular file"},  // opened without waiting for a writer
        {node::device, "not a regular file"},
        {node::absent, "cannot be read (" + reason(ENOENT) + ")"},
        {node::symlink_loop, "cannot be read (" + reason(ELOOP) + ")"},
    };
    for (const type_case& c : cases) {
        temp_dir dir;
        const std::string path = dir / "a.key";
        // A case whose node cannot be made is passed over rather than failed; an ordinary user
        // usually has no right to create the device.
        if (!make_node(path, c.kind)) continue;
        // Starting with three keypoints proves that the reader empties its result on failure; an
        // empty start would pass even if it never touched it.
        feature_set feats(3);
        std::string error;
        EXPECT_FALSE(read_key_file(path, feats, error));
        EXPECT_EQ(error, path + ": " + c.problem);
        EXPECT_TRUE(feats.empty());
    }

    // The file read is the file named: its bytes, whole.
    temp_dir dir;
    write_key_file(dir / "b.key", {{1, 2, 3, 4, {5, 6}}, {7, 8, 9, 10, {11, 12}}}, 2);
    feature_set feats;
    std::string error;
    ASSERT_TRUE(read_key_file(dir / "b.key", feats, error)) << error;
    ASSERT_EQ(feats.size(), 2u);
    EXPECT_EQ(feats[1].descr, (std::vector<double>{11, 12}));
}

TEST(KeyFileReader, AFileReadInBlocksReadsAsItsBytesInMemory) {
    // Records of values of every length, shifted so that the reader's block
    // boundaries fall inside tokens of each kind, and a token too long for a
    // number cut by a boundary.
    std::string records;
    // 700 records of 36 values each make the text longer than one block, which the loop below
    // asserts.
    const int n = 700;
    for (int k = 0; k < n; ++k) {
        // For k = 3 this gives "1.110000 -3.5 1e-3 3": a plain decimal, a negative number, an
        // exponent and a single digit.
        records += std::to_string(k * 0.37) + " -" + std::to_string(k) + ".5 1e-3 " + std::to_string(k % 7) + "\n";
        // The values stay within 0 to 255, so tokens have one to three digits. A tab follows each
        // value whose d is a multiple of 5, so both separators can meet a block boundary.
        for (int d = 0; d < 32; ++d) records += std::to_string((k * 31 + d * 17) % 256) + (d % 5 ? " " : "\t");
        records += "\n";
    }
    std::vector<std::string> contents;
    // Leading spaces are ignored by the parser but move the text behind them by shift bytes, so a
    // fixed boundary cuts different places in each copy.
    for (int shift : {0, 1, 2, 3, 5}) contents.push_back(std::string(shift, ' ') + std::to_string(n) + " 32\n" + records);
    // The header takes 4 bytes and the padding ends at file_block_size - 150. After 14 more bytes
    // of short values, the 300-digit token starts 136 bytes before the end of the first block and
    // runs 164 bytes past it.
    contents.push_back("1 4\n" + std::string(file_block_size - 4 - 150, ' ') + "1 2 3 4 1 2 3 " + std::string(300, '7') + "\n");
    for (const std::string& content : contents) {
        ASSERT_GT(content.size(), file_block_size);
        temp_dir dir;
        write_file(dir / "k.key", content);
        feature_set from_file, in_memory;
        std::string file_error, memory_error;
        const bool file_ok = read_key_file(dir / "k.key", from_file, file_error);
        // The same path is passed as the label, so that the two error messages can be compared as
        // they are.
        const bool memory_ok = parse_key_file(content.data(), content.size(), dir / "k.key", in_memory, memory_error);
        EXPECT_EQ(file_ok, memory_ok);
        EXPECT_EQ(file_error, memory_error);
        // A fatal check, because the loop below indexes both sets with the same k.
        ASSERT_EQ(from_file.size(), in_memory.size());
        for (std::size_t k = 0; k < from_file.size(); ++k) {
            EXPECT_EQ(std::memcmp(&from_file[k].x, &in_memory[k].x, sizeof(float)), 0) << k;
            EXPECT_EQ(std::memcmp(&from_file[k].y, &in_memory[k].y, sizeof(float)), 0) << k;
            EXPECT_EQ(from_file[k].descr, in_memory[k].descr) << k;
        }
    }
}

TEST(ImageList, KeyPathCutsOnlyTheFileName) {
    // A row that leaves out the last member gets the default rule, which joins the name to the
    // list's folder even when it begins with a slash.
    struct path_case {
        std::string list, token, key;
        list_names rule = list_names::under_list_folder;
    };
    const list_names absolute = list_names::absolute_as_given;
    // The folder is the list path up to its last slash, and the extension is cut at the last dot
    // of the file name alone. "sub.d/img" keeps the dot of its folder and becomes "sub.d/img.key",
    // while "a.b.jpg" loses only ".jpg".
    const std::vector<path_case> cases = {
        {"lists/all.txt", "/data/a.jpg", "lists//data/a.key"},  // the classic rule joins every name
        {"lists/all.txt", "/data/a.jpg", "/data/a.key", absolute},
        {"lists/all.txt", "data/a.jpg", "lists/data/a.key", absolute},
        {"./list.txt", "img", "./img.key"},
        {"data.v2/list.txt", "a", "data.v2/a.key"},
        {"list.txt", "sub.d/img", "sub.d/img.key"},
        {"list.txt", "a.b.jpg", "a.b.key"},
        {"list.txt", "a.", "a.key"},
        {"list.txt", ".hidden", ".hidden.key"},  // a leading dot starts no extension
        {"list.txt", "photos/.x.jpg", "photos/.x.key"},
        {"/srv/set.1/list.txt", "x.jpg", "/srv/set.1/x.key"},
        {"list.txt", "a.jpg", "a.key"},
    };
    for (const path_case& c : cases)
        EXPECT_EQ(key_file_path(c.list, c.token, c.rule), c.key) << c.list << " " << c.token;
}

TEST(ImageList, NamesAndTheirLimit) {
    struct list_case {
        std::string text;
        std::vector<std::string> names;
        std::string error;
    };
    // Exactly at the limit, so it must be accepted; the failing row appends one more byte.
    const std::string longest(max_list_name_length, 'n');
    // Entries are numbered from 0, so the overlong name after "a" is entry 1, and its failure also
    // discards the "a" already read. A zero byte is an ordinary character of a name, not a
    // separator: five bytes give the names "a\0b" and "c".
    const std::vector<list_case> cases = {
        {"a.jpg\nb.jpg\n", {"a.jpg", "b.jpg"}, ""},
        {" \t\r\n\v\f", {}, ""},
        {"", {}, ""},
        {longest + " b", {longest, "b"}, ""},
        {"a " + longest + "n b", {}, "l.txt: entry 1 is longer than 4096 bytes"},
        {std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}, ""},
    };
    for (const list_case& c : cases) {
        // An old name in the result shows that the parser replaces its contents rather than
        // appending, and clears them on failure.
        std::vector<std::string> names{"stale"};
        std::string error;
        EXPECT_EQ(parse_image_list(c.text.data(), c.text.size(), "l.txt", names, error), c.error.empty());
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ImageList, TellsMissingFromUnreadableKeyFiles) {
    struct entry_case {
        node kind;            // what a.key is
        bool listed;          // a.jpg is kept
        std::string skipped;  // the "[SKIP]" text
        std::string error;    // the error after the path, when the list fails
    };
    // Three outcomes are kept apart: the entry is listed, it is skipped with a note while the list
    // still succeeds, or the whole list fails. A dangling link counts as missing because following
    // it finds nothing, whereas a loop is an error, since it does not show that the file is
    // absent.
    const std::vector<entry_case> cases = {
        {node::regular, true, "", ""},
        {node::fifo, true, "", ""},  // kept: the key reader refuses it without opening it twice
        {node::absent, false, "[SKIP] Cannot find @/a.key\n", ""},
        {node::dangling_symlink, false, "[SKIP] Cannot find @/a.key\n", ""},
        {node::symlink_loop, false, "", "cannot be read (" + reason(ELOOP) + ")"},
    };
    for (const entry_case& c : cases) {
        temp_dir dir;
        write_file(dir / "l.txt", "a.jpg\n");
        // None of these kinds needs special rights, so failing to make one is a real failure here
        // and not a reason to skip.
        ASSERT_TRUE(make_node(dir / "a.key", c.kind));
        std::vector<list_entry> entries;
        std::ostringstream skipped;
        std::string error;
        const bool ok = read_image_list(dir / "l.txt", entries, skipped, error);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error.empty() ? "" : dir / "a.key: " + c.error);
        std::string want_skipped = c.skipped;
        // The table cannot know the temporary folder's path, so '@' marks where it goes.
        if (!want_skipped.empty()) want_skipped.replace(want_skipped.find('@'), 1, dir.path());
        EXPECT_EQ(skipped.str(), want_skipped);
        // Fatal, so that entries[0] below is never read from an empty list.
        ASSERT_EQ(entries.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(entries[0].name, "a.jpg");
            EXPECT_EQ(entries[0].image_path, dir / "a.jpg");
            EXPECT_EQ(entries[0].key_path, dir / "a.key");
        }
    }

    // A name too long for the file system: its key file cannot be looked for.
    temp_dir dir;
    // With ".key" added the name has 304 bytes, over the usual file name limit of 255 but well
    // within the 4096 a list entry may have. The list therefore parses, and the failure comes from
    // looking up the key file.
    const std::string name(300, 'a');
    write_file(dir / "l.txt", name + ".jpg\n");
    std::vector<list_entry> entries;
    std::ostringstream skipped;
    std::string error;
    EXPECT_FALSE(read_image_list(dir / "l.txt", entries, skipped, error));
    EXPECT_EQ(error, dir / name + ".key: cannot be read (" + reason(ENAMETOOLONG) + ")");

    // Without the right to look inside the folder (root has it anyway).
    if (geteuid() != 0) {
        temp_dir locked;
        mkdir((locked / "in").c_str(), 0755);
        write_file(locked / "in/a.key", "0 4\n");
        write_file(locked / "l.txt", "in/a.jpg\n");
        // Without search permission on the folder, the lookup ends in EACCES instead of telling
        // whether a.key exists. That must stop the list, not count as a missing file.
        chmod((locked / "in").c_str(), 0);
        EXPECT_FALSE(read_image_list(locked / "l.txt", entries, skipped, error));
        EXPECT_EQ(error, locked / "in/a.key: cannot be read (" + reason(EACCES) + ")");
        // The permission is given back so that the file inside can be reached and deleted again.
        chmod((locked / "in").c_str(), 0755);
    }
}

TEST(ImageList, TheListItselfMustBeARegularFile) {
    struct list_file_case {
        node kind;
        std::string error;
    };
    // Problems with the list say "cannot be opened", where key files say "cannot be read". Nobody
    // writes to the FIFO, so a plain blocking open would hang the test instead of failing it.
    const std::vector<list_file_case> cases = {
        {node::absent, "cannot be opened (" + reason(ENOENT) + ")"},
        {node::folder, "not a regular file"},
        {node::fifo, "not a regular file"},
        {node::symlink_loop, "cannot be opened (" + reason(ELOOP) + ")"},
    };
    for (const list_file_case& c : cases) {
        temp_dir dir;
        ASSERT_TRUE(make_node(dir / "l.txt", c.kind));
        std::vector<list_entry> entries;
        std::ostringstream skipped;
        std::string error;
        EXPECT_FALSE(read_image_list(dir / "l.txt", entries, skipped, error));
        EXPECT_EQ(error, dir / "l.txt: " + c.error);
    }
}

TEST(OutputFile, ReplacesOnlyRegularFilesAndNeverALink) {
    struct target_case {
        node kind;
        std::string why;  // empty: written
    };
    // The same refusal is expected whether or not the link's target exists.
    const std::string link_why = "a symbolic link, which is not replaced (name the file it points to)";
    const std::vector<target_case> cases = {
        {node::absent, ""},
        {node::regular, ""},
        {node::folder, "not a regular file"},
        {node::fifo, "not a regular file"},
        {node::device, "not a regular file"},
        {node::symlink_to_regular, link_why},
        {node::dangling_symlink, link_why},
    };
    for (const target_case& c : cases) {
        temp_dir dir;
        const std::string target = dir / "m.txt";
        if (!make_node(target, c.kind)) continue;
        // Taken before the attempt and without following links, so that a link replaced by a
        // regular file would be noticed afterwards.
        const mode_t before = kind_of(target);
        std::string why;
        EXPECT_EQ(write_file_atomically(target, "new\n", why), c.why.empty()) << static_cast<int>(c.kind);
        EXPECT_EQ(why, c.why);
        if (c.why.empty()) {
            EXPECT_EQ(read_file(target), "new\n");
        } else {
            EXPECT_EQ(kind_of(target), before);  // left as it was
            // An unchanged link is not enough: the write could still have gone through it, so the
            // file behind it is checked too.
            if (c.kind == node::symlink_to_regular) {
                EXPECT_EQ(read_file(target + ".target"), "old content\n");
            }
        }
        // Holds for successes and refusals alike: no case may leave its temporary behind.
        EXPECT_FALSE(path_exists(temporary_file_for(target)));
    }
}

TEST(OutputFile, LongestNamesAndTheTemporaryBesideThem) {
    struct name_case {
        std::size_t length;
        std::string why;
    };
    // 255 bytes is the longest file name on common Linux file systems. A temporary named by adding
    // a suffix to the target's name would already be too long for the first row.
    const std::vector<name_case> cases = {
        {255, ""},
        {256, reason(ENAMETOOLONG)},
    };
    for (const name_case& c : cases) {
        temp_dir dir;
        // ".txt" supplies the last four bytes, so 251 letters make a name of exactly 255.
        const std::string target = dir / (std::string(c.length - 4, 'm') + ".txt");
        std::string why;
        EXPECT_EQ(write_file_atomically(target, "x\n", why), c.why.empty()) << c.length;
        EXPECT_EQ(why, c.why);
        // Counting the folder's entries catches a leftover under any name: only the target after a
        // success, nothing after a failure.
        EXPECT_EQ(list_dir(dir.path()).size(), c.why.empty() ? 1u : 0u) << c.length;
    }
    // Short, hidden, beside the target, and the same for the same target.
    const std::string tmp = temporary_file_for("out/m.txt");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(tmp.rfind("out/.pellanor-", 0), 0u) << tmp;
    EXPECT_EQ(tmp.size(), std::string("out/.pellanor-12345678.tmp").size()) << tmp;
    // Cutting "elsewhere/" (10 characters) and "out/" (4) leaves the bare names, which must agree:
    // the temporary's name depends on the target's file name and not on its folder.
    EXPECT_EQ(temporary_file_for("elsewhere/m.txt").substr(10), tmp.substr(4));
    EXPECT_NE(temporary_file_for("out/n.txt"), tmp);
}

namespace {

// Runs body in a child process and returns how it ended (the signal number
// when it was killed, else 1000 + its exit status).
template <typename Body>
int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips exit handlers and the flushing of stdio buffers, which the child copied from
        // the test process and would otherwise run or print a second time. A body may also end the
        // child itself with its own status.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Signal numbers are far below 1000, so the two ranges cannot meet: SIGKILL comes back as
    // itself and a clean exit as 1000.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

}  // namespace

TEST(OutputFile, AKilledWriteLeavesTheOldFileAndTheNextWriteCleansUp) {
    temp_dir dir;
    const std::string target = dir / "m.txt";
    write_file(target, "old\n");
    // Killed while writing: the target keeps its old content; the temporary
    // is left, unlocked.
    const int how = in_child([&] {
        // This form hands the caller the stream to fill, which lets the test stop in the middle of
        // a write.
        write_file_atomically(target, [](std::ostream& out) {
            out << std::string(100000, 'p');
            // Without the flush, some of the bytes could still be in the child's memory when it
            // dies.
            out.flush();
            // SIGKILL cannot be caught, so no destructor or cleanup runs in the child.
            std::raise(SIGKILL);
        });
    });
    EXPECT_EQ(how, SIGKILL);
    EXPECT_EQ(read_file(target), "old\n");
    // If no temporary were left, the second write would have nothing to clean up and the rest of
    // the test would prove nothing.
    ASSERT_TRUE(path_exists(temporary_file_for(target)));

    std::string why;
    // The kernel dropped the dead child's lock along with its open files, so this write need not
    // wait for anyone.
    EXPECT_TRUE(write_file_atomically(target, "new\n", why)) << why;
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"m.txt"});
}

TEST(OutputFile, AFailedWriteLeavesNothingBehind) {
    temp_dir dir;
    const std::string target = dir / "m.txt";
    write_file(target, "old\n");
    // A file size limit makes the write fail part way, as a full disk would.
    const int how = in_child([&] {
        // The default action of SIGXFSZ kills the process. With the signal ignored, the write past
        // the limit fails with EFBIG, and the error path under test can run.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small = {1000, 1000};
        // The limit holds for the child alone, which is why this test forks.
        setrlimit(RLIMIT_FSIZE, &small);
        std::string why;
        const bool ok = write_file_atomically(target, std::string(200000, 'x'), why);
        // A failed gtest check in the child would not reach the parent, so the verdict travels in
        // the exit status: 0 only if the write failed and gave the right reason.
        _exit(!ok && why == reason(EFBIG) ? 0 : 1);
    });
    EXPECT_EQ(how, 1000);
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"m.txt"});
}

TEST(OutputFile, AWriterInProgressIsNotTakenOver) {
    // A temporary that a live writer holds locked belongs to that writer: the
    // next write waits for it, and the writer's rename is what lands first.
    temp_dir dir;
    const std::string target = dir / "m.txt";
    // One pipe for each direction: the child reports on ready that it is writing, and the parent
    // lets it finish through go.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = write_file_atomically(target, [&](std::ostream& out) {
            out << "first\n";
            char c = 'r';
            // The callback blocks here, so the write stays open and its temporary locked until the
            // parent sends a byte. Status 2 sets a broken pipe apart from a failed write, which
            // ends with 1.
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        });
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    // Returns once the child is inside its callback, so the temporary exists by then and no sleep
    // is needed.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The temporary is locked now: a second writer in this process would wait.
    const int fd = open(temporary_file_for(target).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // LOCK_NB turns the wait into an immediate failure. Without it, this call would block on the
    // child while the child waits for the byte sent below.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
    ASSERT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    // The target may be read only after the child has ended, since its rename comes after the
    // callback returns.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(target), "first\n");
    std::string why;
    EXPECT_TRUE(write_file_atomically(target, "second\n", why)) << why;
    EXPECT_EQ(read_file(target), "second\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"m.txt"});
    for (int p : {ready[0], ready[1], go[0], go[1]}) close(p);
}

namespace {

// A sound starting point of two images with the same single keypoint; most failing cases then
// spoil one file of it.
void write_two_images(const temp_dir& dir) {
    write_key_file(dir / "a.key", {{10.0f, 20.0f, 1.5f, 0.25f, {1, 2, 3, 4}}}, 4);
    write_key_file(dir / "b.key", {{10.0f, 20.0f, 1.5f, 0.25f, {1, 2, 3, 4}}}, 4);
    write_file(dir / "list.txt", "a.jpg b.jpg\n");
}

}  // namespace

TEST(BadInputRun, OneErrorLineOnStandardErrorAndAFailingStatus) {
    struct run_case {
        std::string what;
        std::string list;    // the list argument
        std::string output;  // the match-file argument
        // A plain function pointer is enough because the lambdas capture nothing, and it lets
        // write_two_images be used directly as a row's preparation.
        void (*prepare)(const temp_dir&);
        std::string error;  // the one line on standard error
    };
    const std::string long_name = std::string(251, 'm') + ".txt";
    const std::vector<run_case> cases = {
        {"list missing", "nolist.txt", "m.txt", [](const temp_dir&) {},
         "[ERROR] nolist.txt: cannot be opened (" + reason(ENOENT) + ")"},
        {"list a folder", "list.txt", "m.txt", [](const temp_dir& d) { mkdir((d / "list.txt").c_str(), 0755); },
         "[ERROR] list.txt: not a regular file"},
        {"key file a FIFO", "list.txt", "m.txt",
         [](const temp_dir& d) {
             write_two_images(d);
             // mkfifo fails if the name is taken, so the good key file has to go first.
             unlink((d / "b.key").c_str());
             mkfifo((d / "b.key").c_str(), 0644);
         },
         "[ERROR] b.key: not a regular file"},
        {"key file a link to itself", "list.txt", "m.txt",
         [](const temp_dir& d) {
             write_two_images(d);
             unlink((d / "b.key").c_str());
             // The relative target is resolved from the link's own folder, so the link points at
             // itself. abort ends the run if the link cannot be made, because the case would then
             // test something else.
             if (symlink("b.key", (d / "b.key").c_str()) != 0) std::abort();
         },
         "[ERROR] b.key: cannot be read (" + reason(ELOOP) + ")"},
        {"descriptor length 10^12", "list.txt", "m.txt",
         [](const temp_dir& d) {
             write_two_images(d);
             write_file(d / "b.key", "1 1000000000000\n");
         },
         "[ERROR] b.key: descriptor length 1000000000000 in the header is above the limit of 4096"},
        {"trailing record", "list.txt", "m.txt",
         [](const temp_dir& d) {
             write_two_images(d);
             // The header promises one keypoint of four descriptor values, which uses up the first
             // eight numbers. The error therefore quotes "10", the start of the second record.
             write_file(d / "b.key", "1 4\n10 20 1.5 0.25 1 2 3 4\n10 20 1.5 0.25 1 2 3 4\n");
         },
         "[ERROR] b.key: unexpected \"10\" after the 1 keypoint the header promises"},
        {"output a symbolic link", "list.txt", "m.txt",
         [](const temp_dir& d) {
             write_two_images(d);
             // Nothing exists at elsewhere.txt, so a run that wrote through the link would create
             // it and show up in the folder comparison.
             if (symlink("elsewhere.txt", (d / "m.txt").c_str()) != 0) std::abort();
         },
         "[ERROR] Cannot create m.txt: a symbolic link, which is not replaced (name the file it points to)"},
        {"output a FIFO", "list.txt", "m.txt",
         [](const temp_dir& d) {
             write_two_images(d);
             mkfifo((d / "m.txt").c_str(), 0644);
         },
         "[ERROR] Cannot create m.txt: not a regular file"},
        {"output name of 255 bytes", "list.txt", long_name, write_two_images, ""},
    };
    for (const run_case& c : cases) {
        temp_dir dir;
        c.prepare(dir);
        // Taken after the preparation, so the files and nodes made for the case belong to the
        // expected state.
        const std::vector<std::string> before = list_dir(dir.path());
        // The program runs inside the temporary folder, which is why the messages in the table
        // carry bare file names.
        const run_result r = run_program(bin, default_run_args(c.list, c.output), dir.path());
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.err, "") << c.what;
            EXPECT_EQ(read_file(dir / c.output), "0 1\n0\n") << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.what;
        // The whole of standard error is compared, so a second message or a missing line end fails
        // too.
        EXPECT_EQ(r.err, c.error + "\n") << c.what;
        EXPECT_FALSE(contains(r.out, "[ERROR]")) << c.what;
        EXPECT_FALSE(contains(r.out, "Matches saved")) << c.what;
        std::vector<std::string> after = list_dir(dir.path());
        std::vector<std::string> sorted_before = before;
        // Both listings are sorted because directory order carries no meaning and need not stay
        // the same.
        std::sort(after.begin(), after.end());
        std::sort(sorted_before.begin(), sorted_before.end());
        EXPECT_EQ(after, sorted_before) << c.what;  // nothing written, nothing replaced
    }
}

#ifdef PELLANOR_REPORT_BIN
TEST(BadInputRun, TheReportNeverWaitsOnAnImageThatIsNoFile) {
    // An image name that is a FIFO is drawn as a missing image would be.
    temp_dir dir;
    write_two_images(dir);
    // With no writer on the FIFO, a blocking open of the image would never return, and the run
    // would hang here.
    ASSERT_EQ(mkfifo((dir / "a.jpg").c_str(), 0644), 0);
    write_file(dir / "m.txt", "0 1\n1\n0 0\n");
    const run_result r = run_program(PELLANOR_REPORT_BIN, {"list.txt", "m.txt", "report"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(path_exists(dir / "report/index.html"));
    EXPECT_TRUE(path_exists(dir / "report/pair_0_1.svg"));
    // The report must leave the FIFO in place, neither removed nor replaced by a file.
    EXPECT_EQ(kind_of(dir / "a.jpg"), static_cast<mode_t>(S_IFIFO));
}
#endif
