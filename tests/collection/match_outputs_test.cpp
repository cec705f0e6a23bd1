// pellanor-match end to end over aliases of its inputs and special files at
// its output names: each is refused before anything is written (or, at
// OUT.partial, removed by its name), and every input stays as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"
#include "colmap_fixture.h"

namespace {

// Runs the matcher binary against a table of cases, each in its own freshly built folder. A case's
// setup first adds the links, FIFOs or leftovers it needs, then the folder's names and contents
// are recorded. The case's arguments and expected error hold a placeholder for the folder, which
// is filled in just before use. After the run, exit status, error text and folder are checked
// against the record, so the record has to be taken after the setup and before the run.
const std::string match_bin = PELLANOR_MATCH_BIN;
const std::string sample_dir = std::string(PELLANOR_SOURCE_DIR) + "/data/sample";

// Two wordings because the outputs differ: this one is expected where the match file's own name is
// a link, the next one where the log or the journal is.
const char* const link_replaced = "a symbolic link, which is not replaced (name the file it points to)";
const char* const link_not_followed = "a symbolic link, which is not followed (name the file it points to)";

// A copy of the sample (list, key files, a pair file) and what a case adds.
struct run_folder {
    run_folder() {
        // Real copies and not links, so a run that did overwrite a key file would spoil this
        // folder's copy and show up in contents(), while the bundled sample stays intact.
        for (const char* stem : {"adamA", "bookshB", "adamB", "bookshA"})
            write_file(dir / (std::string(stem) + ".key"), read_file(sample_dir + "/" + stem + ".key"));
        write_file(dir / "list.txt", read_file(sample_dir + "/list.txt"));
        write_file(dir / "pairs.txt", "adamA.jpg adamB.jpg\n");
        // Target of the links that some cases plant at output names. A write that went through
        // such a link would change this text.
        write_file(dir / "victim.txt", "victim\n");
    }
    // Every regular file of the folder, through links, by name.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : list_dir(dir.path())) {
            struct stat st;
            // stat() follows links, so a link to a regular file is listed under its own name with
            // its target's text. The S_ISREG test must come before the read: opening a FIFO
            // without a writer would block, and /dev/zero has no end.
            if (stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[name] = read_file(dir / name);
        }
        return files;
    }
    temp_dir dir;
};

std::string with_folder(std::string text, const std::string& folder) {
    // Replaces each @ in turn: with folder /tmp/x, "@/./list.txt" becomes "/tmp/x/./list.txt", the
    // odd spelling kept. The search starts again from the front each time, so the folder's path
    // must not contain an @ itself.
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder);
    return text;
}

TEST(MatchOutputs, AliasesOfInputsAndSpecialFilesAreRefusedAndEveryInputStaysAsItWas) {
    // Cases without a setup still need a callable here, since calling an empty std::function
    // throws.
    const std::function<void(run_folder&)> nothing = [](run_folder&) {};
    // Spellings such as @/./ and @// name the same file with different text, so comparing paths as
    // strings would miss these aliases. The expected message gives the output as spelled in the
    // arguments, then the input in parentheses as that argument or the list names it.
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
             const run_result r = run_program(match_bin, {f.dir / "list.txt", f.dir / "m.txt", "--max-memory", "1"}, "");
             // Status 3 means that the run finished with pairs refused for memory, which is what
             // leaves the journal this case needs. A failed ASSERT returns from this lambda only,
             // not from the test.
             ASSERT_EQ(r.status, 3);
         },
         {"@/list.txt", "@/m.txt", "--log", "@/./m.txt.journal"}, 1,
         "@/./m.txt.journal: cannot be the log: it is the journal of this run (@/m.txt.journal)"},
        {"log = database", [](run_folder& f) { colmap_fixture::create_small(f.dir / "t.db"); },
         {"--colmap-database", "@/./t.db", "--log", "@/t.db"}, 1,
         "@/t.db: cannot be the log: it is the COLMAP database of this run (@/./t.db)"},
        {"log = FIFO", [](run_folder& f) { mkfifo((f.dir / "fifo.log").c_str(), 0644); },
         {"@/list.txt", "@/m.txt", "--log", "@/fifo.log"}, 1, "@/fifo.log: cannot be the log: not a regular file"},
        {"log = link", [](run_folder& f) { symlink("victim.txt", (f.dir / "run.log").c_str()); },
         {"@/list.txt", "@/m.txt", "--log", "@/run.log"}, 1,
         "@/run.log: cannot be the log: " + std::string(link_not_followed)},
        {"pair file = FIFO", [](run_folder& f) { mkfifo((f.dir / "p").c_str(), 0644); },
         {"@/list.txt", "@/m.txt", "--pairs", "@/p"}, 1, "@/p: cannot be the pair file: not a regular file"},
        {"OUT = ./list", nothing, {"@/list.txt", "@/./list.txt"}, 1,
         "@/./list.txt: cannot be the match file: it is the image list of this run (@/list.txt)"},
        {"OUT = link to list", [](run_folder& f) { symlink("list.txt", (f.dir / "l.txt").c_str()); },
         {"@/list.txt", "@/l.txt"}, 1, "@/l.txt: cannot be the match file: " + std::string(link_replaced)},
        {"LIST = link to OUT", [](run_folder& f) { symlink("list.txt", (f.dir / "l.txt").c_str()); },
         {"@/l.txt", "@/list.txt"}, 1,
         "@/list.txt: cannot be the match file: it is the image list of this run (@/l.txt)"},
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
        // Taken after the setup, so files made there, such as the database or an earlier journal,
        // must survive the run too.
        const std::map<std::string, std::string> before = f.contents();
        // The names are kept as well because contents() leaves out FIFOs and links to anything but
        // regular files.
        const std::vector<std::string> names_before = list_dir(f.dir.path());
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(with_folder(a, f.dir.path()));
        const run_result r = run_program(match_bin, args, "", run_limits{60, 0});
        // A wrong status ends the whole test, so the cases after it do not run.
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            // Compares all of standard error, so a refusal must print this one line and nothing
            // else.
            EXPECT_EQ(r.err, "[ERROR] " + with_folder(c.error, f.dir.path()) + "\n");
            // Catches a new journal, log or partial file as well as a planted link or FIFO that
            // was removed. A link swapped for a file of the same name would pass here and is left
            // to the contents check below.
            EXPECT_EQ(list_dir(f.dir.path()), names_before) << "nothing written";
        }
        // Every file that was there is as it was; a run that succeeds adds its match file.
        std::map<std::string, std::string> after = f.contents();
        if (c.status == 0) {
            EXPECT_EQ(after.count("m.txt"), 1u);
            EXPECT_FALSE(path_exists(f.dir / "m.txt.partial"));
            // Taken out once its presence is checked, so that what remains can be compared with
            // the record from before the run.
            after.erase("m.txt");
        }
        std::map<std::string, std::string> expected = before;
        // In the link case the record holds m.txt.partial with the text of victim.txt, read
        // through the link. Only that entry goes: victim.txt itself stays expected, so writing
        // through the link would fail the comparison. For the FIFO and the refused cases there is
        // no such entry and this does nothing.
        expected.erase("m.txt.partial");  // the link that went by its name
        EXPECT_EQ(after, expected);
    }
}

}  // namespace
