// The module that opens the files the collection tools write: regular files
// or nothing, no link followed, temporaries created afresh, and never a file
// the run reads, however it is spelled.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "io/safe_output.h"

namespace {

const char* const link_replaced = "a symbolic link, which is not replaced (name the file it points to)";
const char* const link_not_followed = "a symbolic link, which is not followed (name the file it points to)";

// A folder with an input "in.txt", a link to it, a hard link to it, a FIFO,
// a subfolder and a victim that a link at an output name points to.
struct output_folder {
    output_folder() {
        write_file(dir / "in.txt", "input\n");
        write_file(dir / "victim.txt", "victim\n");
        symlink("victim.txt", (dir / "link").c_str());
        link((dir / "in.txt").c_str(), (dir / "hard.txt").c_str());
        mkfifo((dir / "fifo").c_str(), 0644);
        mkdir((dir / "sub").c_str(), 0755);
        inputs.add(dir / "in.txt", "the image list");
        inputs.add(dir / "later.txt", "the pair file");  // not there yet
    }
    temp_dir dir;
    run_files inputs;
};

TEST(SafeOutput, RefusesAllButAbsentOrRegularFilesThatAreNoInput) {
    output_folder f;
    const std::string in = "it is the image list of this run (" + (f.dir / "in.txt") + ")";
    const struct {
        const char* name;
        std::string replaced, in_place;  // the refusals of output_refusal and in_place_output_refusal
    } cases[] = {
        {"new.txt", "", ""},
        {"victim.txt", "", ""},
        {"link", link_replaced, link_not_followed},
        {"fifo", "not a regular file", "not a regular file"},
        {"sub", "not a regular file", "not a regular file"},
        {"sub/", "Is a directory", "Is a directory"},
        {"in.txt", in, in},
        {"./sub/../in.txt", in, in},
        {"hard.txt", in, in},
        {"sub/../later.txt", "it is the pair file of this run (" + (f.dir / "later.txt") + ")",
         "it is the pair file of this run (" + (f.dir / "later.txt") + ")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_refusal(f.dir / c.name, f.inputs), c.replaced) << c.name;
        EXPECT_EQ(in_place_output_refusal(f.dir / c.name, f.inputs), c.in_place) << c.name;
    }
    // Without inputs, the classic program's rule alone.
    EXPECT_EQ(output_refusal(f.dir / "in.txt"), "");
}

TEST(SafeOutput, OpensInPlaceOnlyARegularFileOfItsOwn) {
    output_folder f;
    const struct {
        const char* name;
        bool opens, created;
        std::string why;
    } cases[] = {
        {"new.txt", true, true, ""},
        {"victim.txt", true, false, ""},
        {"link", false, false, link_not_followed},
        {"fifo", false, false, "not a regular file"},  // refused at once: nobody reads it
        {"hard.txt", false, false, "it is the image list of this run (" + (f.dir / "in.txt") + ")"},
    };
    for (const auto& c : cases) {
        bool created = true;
        std::string why;
        const int fd = open_output_file(f.dir / c.name, f.inputs, true, created, why);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        EXPECT_EQ(created, c.created) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "new\n", 4), 4);
            close(fd);
            EXPECT_EQ(read_file(f.dir / c.name), "new\n") << c.name << ": emptied, then written";
            write_file(f.dir / "victim.txt", "victim\n");
        }
    }
    EXPECT_EQ(read_file(f.dir / "victim.txt"), "victim\n");
    EXPECT_EQ(read_file(f.dir / "in.txt"), "input\n");
}

TEST(SafeOutput, ATemporaryIsCreatedAfreshAndWhatWasThereGoesByName) {
    output_folder f;
    write_file(f.dir / "stale.tmp", "left by a killed run\n");
    const struct {
        const char* name;
        bool creates;
        std::string why;
    } cases[] = {
        {"stale.tmp", true, ""},
        {"new.tmp", true, ""},
        {"link", true, ""},  // the link goes, its target stays
        {"fifo", true, ""},
        {"sub", false, "a folder"},
        {"hard.txt", false, "it is the image list of this run (" + (f.dir / "in.txt") + ")"},
    };
    for (const auto& c : cases) {
        std::string why;
        const int fd = create_temporary_file(f.dir / c.name, f.inputs, why);
        EXPECT_EQ(fd >= 0, c.creates) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        if (fd < 0) continue;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0 && st.st_nlink == 1) << c.name;
        close(fd);
    }
    EXPECT_EQ(read_file(f.dir / "victim.txt"), "victim\n");
    EXPECT_EQ(read_file(f.dir / "in.txt"), "input\n");
    EXPECT_TRUE(path_exists(f.dir / "hard.txt"));
}

}  // namespace
