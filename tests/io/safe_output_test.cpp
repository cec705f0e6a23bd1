// The files the collection tools write: regular files or nothing, no link
// followed, temporaries created afresh, and never a file the run reads,
// however it is spelled. The module itself, then pellanor-match end to end
// over aliases of its inputs and special files at its output names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"
#include "colmap_fixture.h"
#include "io/safe_output.h"

namespace {

const std::string match_bin = PELLANOR_MATCH_BIN;
const std::string sample_dir = std::string(PELLANOR_SOURCE_DIR) + "/data/sample";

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

// --- pellanor-match end to end ------------------------------------------------

// A copy of the sample (list, key files, a pair file) and what a case adds.
struct run_folder {
    run_folder() {
        for (const char* stem : {"adamA", "bookshB", "adamB", "bookshA"})
            write_file(dir / (std::string(stem) + ".key"), read_file(sample_dir + "/" + stem + ".key"));
        write_file(dir / "list.txt", read_file(sample_dir + "/list.txt"));
        write_file(dir / "pairs.txt", "adamA.jpg adamB.jpg\n");
        write_file(dir / "victim.txt", "victim\n");
    }
    // Every regular file of the folder, through links, by name.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : list_dir(dir.path())) {
            struct stat st;
            if (stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[name] = read_file(dir / name);
        }
        return files;
    }
    temp_dir dir;
};

std::string with_folder(std::string text, const std::string& folder) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder);
    return text;
}

TEST(SafeOutputRun, AliasesOfInputsAndSpecialFilesAreRefusedAndEveryInputStaysAsItWas) {
    const std::function<void(run_folder&)> nothing = [](run_folder&) {};
    const struct {
        const char* what;
        std::function<void(run_folder&)> setup;
        std::vector<std::string> args;  // @ is the folder
        int status;
        std::string error;  // the [ERROR] line; "" for a run that succeeds
    } cases[] = {
        {"log = list", nothing, {"@/list.txt", "@/m.txt", "--log", "@/./list.txt"}, 1,
         "@/./list.txt: cannot be the log: it is the image list of this run (@/list.txt)"},
        {"log = key file", nothing, {"@/list.txt", "@/m.txt", "--log", "@/adamB.key"}, 1,
         "@/adamB.key: cannot be the log: it is a key file of this run (@/adamB.key)"},
        {"log = pair file", nothing, {"@/list.txt", "@/m.txt", "--pairs", "@/pairs.txt", "--log", "@//pairs.txt"}, 1,
         "@//pairs.txt: cannot be the log: it is the pair file of this run (@/pairs.txt)"},
        {"log = journal",
         [](run_folder& f) {
             // A run whose pairs the budget refused keeps its journal.
             ASSERT_EQ(run_program(match_bin, {f.dir / "list.txt", f.dir / "m.txt", "--max-memory", "1"}, "").status, 3);
         },
         {"@/list.txt", "@/m.txt", "--log", "@/./m.txt.journal"}, 1,
         "@/./m.txt.journal: cannot be the log: it is the journal of this run (@/m.txt.journal)"},
        {"log = database", [](run_folder& f) { colmap_fixture::create_small(f.dir / "t.db"); },
         {"--colmap-database", "@/./t.db", "--log", "@/t.db"}, 1,
         "@/t.db: cannot be the log: it is the COLMAP database of this run (@/./t.db)"},
        {"log = FIFO", [](run_folder& f) { mkfifo((f.dir / "fifo.log").c_str(), 0644); },
         {"@/list.txt", "@/m.txt", "--log", "@/fifo.log"}, 1, "@/fifo.log: cannot be the log: not a regular file"},
        {"log = link", [](run_folder& f) { symlink("victim.txt", (f.dir / "run.log").c_str()); },
         {"@/list.txt", "@/m.txt", "--log", "@/run.log"}, 1, "@/run.log: cannot be the log: " + std::string(link_not_followed)},
        {"pair file = FIFO", [](run_folder& f) { mkfifo((f.dir / "p").c_str(), 0644); },
         {"@/list.txt", "@/m.txt", "--pairs", "@/p"}, 1, "@/p: cannot be the pair file: not a regular file"},
        {"OUT = ./list", nothing, {"@/list.txt", "@/./list.txt"}, 1,
         "@/./list.txt: cannot be the match file: it is the image list of this run (@/list.txt)"},
        {"OUT = link to list", [](run_folder& f) { symlink("list.txt", (f.dir / "l.txt").c_str()); },
         {"@/list.txt", "@/l.txt"}, 1, "@/l.txt: cannot be the match file: " + std::string(link_replaced)},
        {"LIST = link to OUT", [](run_folder& f) { symlink("list.txt", (f.dir / "l.txt").c_str()); },
         {"@/l.txt", "@/list.txt"}, 1, "@/list.txt: cannot be the match file: it is the image list of this run (@/l.txt)"},
        {"OUT = key file", nothing, {"@/list.txt", "@/bookshA.key"}, 1,
         "@/bookshA.key: cannot be the match file: it is a key file of this run (@/bookshA.key)"},
        {"OUT = pair file", nothing, {"@/list.txt", "@/pairs.txt", "--pairs", "@/pairs.txt"}, 1,
         "@/pairs.txt: cannot be the match file: it is the pair file of this run (@/pairs.txt)"},
        {"OUT = FIFO", [](run_folder& f) { mkfifo((f.dir / "m.txt").c_str(), 0644); }, {"@/list.txt", "@/m.txt"}, 1,
         "@/m.txt: cannot be the match file: not a regular file"},
        {"journal = link to /dev/zero", [](run_folder& f) { symlink("/dev/zero", (f.dir / "m.txt.journal").c_str()); },
         {"@/list.txt", "@/m.txt"}, 1, "@/m.txt.journal: cannot be the journal: " + std::string(link_not_followed)},
        {"journal = FIFO", [](run_folder& f) { mkfifo((f.dir / "m.txt.journal").c_str(), 0644); },
         {"@/list.txt", "@/m.txt"}, 1, "@/m.txt.journal: cannot be the journal: not a regular file"},
        {"journal = one endless line",
         [](run_folder& f) { write_file(f.dir / "m.txt.journal", std::string(1 << 20, 'x')); },
         {"@/list.txt", "@/m.txt"}, 1,
         "@/m.txt.journal: not a journal of pellanor-match; move or delete it to run"},
        // What a killed run left at OUT.partial goes by its name: the run writes afresh.
        {"OUT.partial = link", [](run_folder& f) { symlink("victim.txt", (f.dir / "m.txt.partial").c_str()); },
         {"@/list.txt", "@/m.txt"}, 0, ""},
        {"OUT.partial = FIFO", [](run_folder& f) { mkfifo((f.dir / "m.txt.partial").c_str(), 0644); },
         {"@/list.txt", "@/m.txt"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_folder f;
        c.setup(f);
        const std::map<std::string, std::string> before = f.contents();
        const std::vector<std::string> names_before = list_dir(f.dir.path());
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(with_folder(a, f.dir.path()));
        const run_result r = run_program(match_bin, args, "", run_limits{60, 0});
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err, "[ERROR] " + with_folder(c.error, f.dir.path()) + "\n");
            EXPECT_EQ(list_dir(f.dir.path()), names_before) << "nothing written";
        }
        // Every file that was there is as it was; a run that succeeds adds its match file.
        std::map<std::string, std::string> after = f.contents();
        if (c.status == 0) {
            EXPECT_EQ(after.count("m.txt"), 1u);
            EXPECT_FALSE(path_exists(f.dir / "m.txt.partial"));
            after.erase("m.txt");
        }
        std::map<std::string, std::string> expected = before;
        expected.erase("m.txt.partial");  // the link that went by its name
        EXPECT_EQ(after, expected);
    }
}

// pellanor-report by the same rule: its export is never a file it reads.
TEST(SafeOutputRun, TheReportNeverWritesOverWhatItReads) {
    run_folder f;
    ASSERT_EQ(run_program(match_bin, {f.dir / "list.txt", f.dir / "m.txt"}, "").status, 0);
    const std::map<std::string, std::string> before = f.contents();
    const struct {
        std::string out, input;
    } cases[] = {
        {f.dir / "./m.txt", "the match file of this run (" + (f.dir / "m.txt") + ")"},
        {f.dir / "sub/../list.txt", "the image list of this run (" + (f.dir / "list.txt") + ")"},
        {f.dir / "adamA.key", "a key file of this run (" + (f.dir / "adamA.key") + ")"},
    };
    mkdir((f.dir / "sub").c_str(), 0755);
    for (const auto& c : cases) {
        const run_result r =
            run_program(PELLANOR_REPORT_BIN, {"--colmap", c.out, f.dir / "list.txt", f.dir / "m.txt"}, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "[ERROR] Cannot create " + c.out + ": it is " + c.input + "\n");
        EXPECT_EQ(f.contents(), before);
    }
}

}  // namespace
