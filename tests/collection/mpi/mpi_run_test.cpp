// pellanor-match under the real mpirun, on the bundled sample: the same match
// file, log and lines as a one-process run for any number of ranks and
// threads; a rank killed part-way and a stopped mpirun leave a journal that a
// rerun with any number of ranks, or none, finishes into the identical file;
// ranks that do not see rank 0's key files, and bad input, stop the run with
// one error; pairs chosen by retrieval are rank 0's choice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "match_run_support.h"

namespace {

const std::string match_bin = PELLANOR_MATCH_BIN;
const std::string mpiexec = PELLANOR_MPIEXEC;
const std::string sample_dir = std::string(PELLANOR_SOURCE_DIR) + "/data/sample";
const char* const sample_images[] = {"adamA", "bookshB", "adamB", "bookshA"};

// The sample's images `copies` times over under other names, in folder dir:
// 4 x copies images; a copy matches as its original does.
std::string make_collection(const std::string& dir, int copies) {
    std::string list;
    for (int c = 0; c < copies; ++c)
        for (const char* image : sample_images) {
            const std::string name = "c" + std::to_string(c) + "_" + image;
            symlink((sample_dir + "/" + image + ".key").c_str(), (dir + "/" + name + ".key").c_str());
            symlink((sample_dir + "/" + image + ".jpg").c_str(), (dir + "/" + name + ".jpg").c_str());
            list += name + ".jpg\n";
        }
    write_file(dir + "/list.txt", list);
    return dir + "/list.txt";
}

// mpirun with N ranks of pellanor-match and its arguments. Ranks are not bound
// to cores, so that a rank's threads are not squeezed onto one.
std::vector<std::string> mpirun_args(int ranks, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--oversubscribe", "--bind-to", "none"};
    if (geteuid() == 0) a.push_back("--allow-run-as-root");
    a.insert(a.end(), {"-np", std::to_string(ranks), match_bin});
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

run_result run_ranks(int ranks, const std::vector<std::string>& args, const std::string& cwd = "") {
    return run_program(mpiexec, mpirun_args(ranks, args), cwd);
}

// A log without the solver's timings, which differ from run to run.
std::string timeless_log(const std::string& path) {
    return std::regex_replace(read_file(path), std::regex("convergence time: [^ ]+ sec\\."), "convergence time: T sec.");
}

std::size_t journal_records(const std::string& path) { return count_of(read_file(path), journal_record_end); }

}  // namespace

TEST(MatchOnRanks, SameFilesAsOneProcessOnAnyRankAndThreadCount) {
    temp_dir dir;
    const std::string list = make_collection(dir.path(), 3);  // 12 images, 66 pairs
    const run_result one = run_program(
        match_bin, {list, dir / "one.txt", "--threads", "2", "--verbose", "--log", dir / "one.log"}, "");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(summary_counts(one.err), std::make_pair(0, 66));
    const std::string file = read_file(dir / "one.txt");

    const struct {
        int ranks;
        const char* threads;
    } runs[] = {{3, "1"}, {2, "3"}, {1, "2"}};
    for (const auto& r : runs) {
        const std::string what = std::to_string(r.ranks) + " ranks x " + r.threads + " threads";
        const std::string out = dir / ("m" + std::to_string(r.ranks) + ".txt");
        const std::string log = out + ".log";
        const run_result m =
            run_ranks(r.ranks, {list, out, "--threads", r.threads, "--verbose", "--log", log});
        ASSERT_EQ(m.status, 0) << what << ": " << m.err;
        EXPECT_EQ(read_file(out), file) << what;
        EXPECT_EQ(timeless_log(log), timeless_log(dir / "one.log")) << what;
        EXPECT_EQ(m.out, one.out) << what << ": the verbose lines";
        EXPECT_EQ(summary_counts(m.err), std::make_pair(0, 66)) << what;
        EXPECT_EQ(m.err.find("[ERROR]"), std::string::npos) << what << ": " << m.err;
        if (r.ranks > 1) {
            EXPECT_NE(m.err.find(std::to_string(r.ranks) + " ranks on 1 host, " +
                                 std::to_string(r.ranks * std::stoi(r.threads)) + " threads"),
                      std::string::npos)
                << m.err;
            // Progress and summary come from rank 0 alone.
            EXPECT_EQ(count_of(m.err, std::regex("matches saved to")), 1u) << m.err;
            const std::regex rank_line("rank (\\d) \\(pid \\d+ on [^)]+\\): " + std::string(r.threads) +
                                       " threads? on \\d+ cores?");
            EXPECT_EQ(count_of(m.err, rank_line), static_cast<std::size_t>(r.ranks)) << m.err;
        }
        EXPECT_FALSE(path_exists(out + ".journal")) << what;
        EXPECT_FALSE(path_exists(out + ".partial")) << what;
    }
}

TEST(MatchOnRanks, FilteredPairsGetRankZerosCalibrations) {
    // The bundled sample's own list; every image's calibration comes from its
    // file header, read by rank 0. Of the two true pairs rank 0's one thread
    // takes the first; the last pairs go only to free threads, so the second
    // is matched by another rank.
    temp_dir dir;
    const std::string list = sample_dir + "/list.txt";
    write_file(dir / "pairs.txt", "adamA.jpg adamB.jpg\nbookshB.jpg bookshA.jpg\n");
    const std::vector<std::string> args = {"--filter", "--pairs", dir / "pairs.txt", "--verbose"};
    std::vector<std::string> one_args = {list, dir / "one.txt", "--threads", "2"};
    one_args.insert(one_args.end(), args.begin(), args.end());
    const run_result one = run_program(match_bin, one_args, "");
    ASSERT_EQ(one.status, 0) << one.err;
    std::vector<std::string> three_args = {list, dir / "three.txt", "--threads", "1"};
    three_args.insert(three_args.end(), args.begin(), args.end());
    const run_result three = run_ranks(3, three_args);
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(read_file(dir / "three.txt"), read_file(dir / "one.txt"));
    EXPECT_EQ(three.out, one.out);
    // Both pairs keep matches through the filter.
    EXPECT_EQ(count_of(one.out, std::regex("\\[\\d,\\d\\] [1-9]\\d* matches in")), 2u) << one.out;
}

TEST(MatchOnRanks, RetrievedPairsAreRankZerosChoice) {
    // Rank 0 trains, indexes and queries; the other ranks match the pairs it
    // hands out, as for any pair list.
    temp_dir dir;
    const std::string list = make_collection(dir.path(), 2);  // 8 images
    const run_result one =
        run_program(match_bin, {list, dir / "one.txt", "--retrieve", "2", "--threads", "2"}, "");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(summary_counts(one.err), std::make_pair(0, 10));
    const run_result three =
        run_ranks(3, {list, dir / "three.txt", "--retrieve", "2", "--threads", "1", "--vocabulary", dir / "v.bin"});
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(read_file(dir / "three.txt"), read_file(dir / "one.txt"));
    EXPECT_EQ(count_of(three.err, std::regex("trained on \\d+ descriptors")), 1u) << three.err;
    EXPECT_TRUE(path_exists(dir / "v.bin"));
    // Pairs chosen and written, nothing matched: a success on every rank.
    const run_result one_only =
        run_program(match_bin, {list, dir / "one_pairs.txt", "--retrieve", "2", "--retrieve-only"}, "");
    ASSERT_EQ(one_only.status, 0) << one_only.err;
    const run_result three_only = run_ranks(
        3, {list, dir / "three_pairs.txt", "--retrieve", "2", "--retrieve-only", "--vocabulary", dir / "v.bin"});
    EXPECT_EQ(three_only.status, 0) << three_only.err;
    EXPECT_EQ(read_file(dir / "three_pairs.txt"), read_file(dir / "one_pairs.txt"));
}

TEST(MatchOnRanks, KilledRankAndStoppedMpirunResumeWithTheIdenticalFile) {
    // mpirun reacts to a dead rank or to Ctrl-C only after about a second
    // (it sends SIGTERM 1 s after SIGCONT, SIGKILL 1 s later), and the ranks
    // go on matching meanwhile: enough pairs that each stop lands part-way,
    // with room for a faster matcher or machine.
    temp_dir dir;
    const std::string list = make_collection(dir.path(), 10);  // 40 images, 780 pairs
    const int total = 780;
    const std::string out = dir / "m.txt";
    const std::string journal = out + ".journal";
    const run_result reference =
        run_program(match_bin, {list, dir / "reference.txt", "--threads", "4", "--log", dir / "reference.log"}, "");
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<std::string> args = {list, out, "--threads", "1", "--log", dir / "m.log"};

    // Three ranks; rank 1 is killed as soon as pairs reach the journal.
    std::vector<std::string> verbose_args = args;
    verbose_args.push_back("--verbose");
    const pid_t job = start_program(mpiexec, mpirun_args(3, verbose_args), dir / "out1", dir / "err1");
    ASSERT_GT(job, 0);
    pid_t rank1 = 0;
    const bool started = wait_while_running(job, [&] {
        std::smatch m;
        const std::string err = read_file(dir / "err1");
        if (rank1 == 0 && std::regex_search(err, m, std::regex("rank 1 \\(pid (\\d+) on ")))
            rank1 = static_cast<pid_t>(std::stol(m[1]));
        return rank1 > 0 && journal_records(journal) >= 1;
    });
    if (started) kill(rank1, SIGKILL);
    const int killed_status = wait_for(job);
    ASSERT_TRUE(started) << "the run ended before a rank was killed: " << read_file(dir / "err1");
    EXPECT_FALSE(WIFEXITED(killed_status) && WEXITSTATUS(killed_status) == 0) << "mpirun reported success";
    EXPECT_FALSE(path_exists(out)) << "a killed run leaves no match file";
    const std::size_t after_kill = journal_records(journal);
    ASSERT_GE(after_kill, 1u);
    ASSERT_LT(after_kill, static_cast<std::size_t>(total));

    // Two ranks resume; mpirun is interrupted as Ctrl-C would (SIGINT): the
    // ranks stop taking pairs, those being matched finish, the journal stays.
    const pid_t resumed = start_program(mpiexec, mpirun_args(2, args), dir / "out2", dir / "err2");
    ASSERT_GT(resumed, 0);
    const bool progressed = wait_while_running(resumed, [&] { return journal_records(journal) > after_kill; });
    if (progressed) kill(resumed, SIGINT);
    const int stopped_status = wait_for(resumed);
    ASSERT_TRUE(progressed) << "the resumed run ended before it was stopped: " << read_file(dir / "err2");
    const std::string err2 = read_file(dir / "err2");
    EXPECT_NE(err2.find("resuming from " + journal + ": " + std::to_string(after_kill) + " of " + std::to_string(total) + " pairs"),
              std::string::npos)
        << err2;
    EXPECT_FALSE(WIFEXITED(stopped_status) && WEXITSTATUS(stopped_status) == 0) << err2;
    EXPECT_FALSE(path_exists(out));
    const std::size_t after_stop = journal_records(journal);
    EXPECT_GT(after_stop, after_kill);
    ASSERT_LT(after_stop, static_cast<std::size_t>(total)) << "the stop came too late to leave pairs";

    // One process, on more threads, finishes: only the pairs left are
    // matched, into the uninterrupted run's file and log.
    const run_result last = run_program(match_bin, {list, out, "--threads", "4", "--log", dir / "m.log"}, "");
    ASSERT_EQ(last.status, 0) << last.err;
    const std::pair<int, int> counts = summary_counts(last.err);
    EXPECT_GE(counts.first, static_cast<int>(after_stop) - 1);  // a kill may tear the last record
    EXPECT_GT(counts.second, 0);
    EXPECT_EQ(counts.first + counts.second, total);
    EXPECT_EQ(read_file(out), read_file(dir / "reference.txt"));
    EXPECT_EQ(timeless_log(dir / "m.log"), timeless_log(dir / "reference.log"));
    EXPECT_FALSE(path_exists(journal));
}

TEST(MatchOnRanks, RanksThatSeeOtherKeyFilesStopTheRunAndKeepTheJournal) {
    // Rank 0 in folder A, the other ranks in folder B, each reading the list
    // and key files relative to its own folder, as on nodes that mount
    // different data.
    temp_dir dir;
    const std::string a = dir / "A", b = dir / "B";
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    make_collection(a, 2);  // 8 images, 28 pairs: rank 0 alone cannot take every pair of image 3
    const struct {
        const char* what;
        const char* other_key;  // what B holds in place of c0_bookshA.key ("" for nothing)
        const char* error;
    } cases[] = {
        {"other keypoints", "adamA",
         "c0_bookshA.key: other keypoints than rank 0 read (the file changed during the run, or the ranks do "
         "not see the same files)\n"},
        {"a key file missing", "", "c0_bookshA.key: cannot be read (No such file or directory)\n"},
    };
    for (const auto& c : cases) {
        for (const std::string& name : list_dir(b)) unlink((b + "/" + name).c_str());
        make_collection(b, 2);
        unlink((b + "/c0_bookshA.key").c_str());
        if (*c.other_key) symlink((sample_dir + "/" + c.other_key + ".key").c_str(), (b + "/c0_bookshA.key").c_str());

        std::vector<std::string> mpmd = {"--oversubscribe", "--bind-to", "none"};
        if (geteuid() == 0) mpmd.push_back("--allow-run-as-root");
        for (const std::string& part : {std::string("-np 1 --wdir ") + a, std::string(": -np 2 --wdir ") + b}) {
            std::istringstream words(part);
            for (std::string w; words >> w;) mpmd.push_back(w);
            mpmd.insert(mpmd.end(), {match_bin, "list.txt", "m.txt", "--threads", "1"});
        }
        const run_result r = run_program(mpiexec, mpmd, "");
        EXPECT_NE(r.status, 0) << c.what;
        const std::regex error("\\[ERROR\\] rank [12] \\(pid \\d+ on [^)]+\\): " +
                               std::regex_replace(c.error, std::regex("[().]"), "\\$&"));
        EXPECT_EQ(count_of(r.err, std::regex("\\[ERROR\\]")), 1u) << c.what << ": " << r.err;
        EXPECT_EQ(count_of(r.err, error), 1u) << c.what << ": " << r.err;
        EXPECT_FALSE(path_exists(a + "/m.txt")) << c.what;
        EXPECT_FALSE(path_exists(a + "/m.txt.partial")) << c.what;

        // What rank 0 finished is kept: a run in A alone completes the file.
        ASSERT_TRUE(path_exists(a + "/m.txt.journal")) << c.what;
        const run_result alone = run_program(match_bin, {"list.txt", "m.txt", "--threads", "2"}, a);
        ASSERT_EQ(alone.status, 0) << c.what << ": " << alone.err;
        ASSERT_EQ(run_program(match_bin, {"list.txt", "whole.txt"}, a).status, 0);
        EXPECT_EQ(read_file(a + "/m.txt"), read_file(a + "/whole.txt")) << c.what;
        unlink((a + "/m.txt").c_str());
        unlink((a + "/whole.txt").c_str());
    }
}

TEST(MatchOnRanks, BadCommandLineAndInputAreReportedOnceByRankZero) {
    temp_dir dir;
    const run_result usage = run_ranks(3, {"--bogus"});
    EXPECT_EQ(usage.status, 2) << usage.err;
    EXPECT_EQ(count_of(usage.err, std::regex("pellanor-match: unknown option --bogus")), 1u) << usage.err;

    const run_result no_list = run_ranks(3, {dir / "nolist.txt", dir / "m.txt"});
    EXPECT_EQ(no_list.status, 1) << no_list.err;
    const std::regex no_list_error("\\[ERROR\\] [^\n]*nolist\\.txt: cannot be opened \\(No such file or directory\\)\n");
    EXPECT_EQ(count_of(no_list.err, no_list_error), 1u) << no_list.err;
    EXPECT_TRUE(list_dir(dir.path()).empty()) << "no file written";

    const run_result help = run_ranks(2, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(count_of(help.out, std::regex("Usage: pellanor-match LIST OUT")), 1u) << help.out;
}
