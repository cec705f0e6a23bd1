// pellanor-match end to end on the bundled sample: the same file on any
// thread count, pairs alone as in the collection, pair choice, a killed run
// resumed, the memory budget, bad input, and the verification and growth
// of the presets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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
const std::string report_bin = PELLANOR_REPORT_BIN;
const std::string sample_dir = std::string(PELLANOR_SOURCE_DIR) + "/data/sample";

// A folder with a list of sample images under the names given: each entry is
// (listed name, sample image it shows), linked with its key file.
class sample_collection {
public:
    explicit sample_collection(const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string list;
        for (const auto& e : entries) {
            const std::string stem = e.first.substr(0, e.first.rfind('.'));
            symlink((sample_dir + "/" + e.second + ".key").c_str(), (dir / (stem + ".key")).c_str());
            symlink((sample_dir + "/" + e.second + ".jpg").c_str(), (dir / e.first).c_str());
            list += e.first + "\n";
        }
        write_file(dir / "list.txt", list);
    }
    std::string list() const { return dir / "list.txt"; }
    std::string operator/(const std::string& name) const { return dir / name; }
    const std::string& path() const { return dir.path(); }

    temp_dir dir;
};

// The sample's list order: adamA, bookshB, adamB, bookshA; two true pairs (0,2) and (1,3).
const std::vector<std::pair<std::string, std::string>> sample_four = {
    {"adamA.jpg", "adamA"}, {"bookshB.jpg", "bookshB"}, {"adamB.jpg", "adamB"}, {"bookshA.jpg", "bookshA"}};

// Eight images, four of them copies under other names: 28 pairs.
std::vector<std::pair<std::string, std::string>> sample_eight() {
    std::vector<std::pair<std::string, std::string>> e = sample_four;
    for (const auto& s : sample_four) e.push_back({"copy_" + s.first, s.second});
    return e;
}

run_result run_match(const std::vector<std::string>& args, const std::string& cwd = "") {
    return run_program(match_bin, args, cwd);
}

// The blocks of a match file: "i j" -> the count line and the match lines.
std::vector<std::pair<std::string, std::string>> blocks_of(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> blocks;
    std::istringstream in(text);
    std::string head, count;
    while (std::getline(in, head) && std::getline(in, count)) {
        std::string body = count + "\n", line;
        for (int m = std::stoi(count); m > 0 && std::getline(in, line); --m) body += line + "\n";
        blocks.push_back({head, body});
    }
    return blocks;
}

std::string body_of(const std::string& text, const std::string& pair) {
    for (const auto& b : blocks_of(text))
        if (b.first == pair) return b.second;
    ADD_FAILURE() << "no block " << pair;
    return "";
}

}  // namespace

TEST(MatchCollection, SameFileOnAnyThreadCount) {
    sample_collection c(sample_eight());
    std::string first;
    for (const char* threads : {"1", "2", "8"}) {
        const std::string out = c / (std::string("m") + threads + ".txt");
        // With growth: its geometry fits and its searches repeat on any thread.
        const run_result r = run_match({c.list(), out, "--threads", threads, "--verbose", "--preset", "dense"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = read_file(out);
        if (first.empty()) first = file;
        EXPECT_EQ(file, first) << threads << " threads";
        EXPECT_EQ(summary_counts(r.err), std::make_pair(0, 28));
        // Every pair, in pair order, and the verbose lines agree with the blocks.
        const auto blocks = blocks_of(file);
        ASSERT_EQ(blocks.size(), 28u);
        std::istringstream verbose(r.out);
        std::size_t k = 0;
        for (int i = 0; i < 8; ++i)
            for (int j = i + 1; j < 8; ++j, ++k) {
                EXPECT_EQ(blocks[k].first, std::to_string(i) + " " + std::to_string(j));
                std::string line;
                std::getline(verbose, line);
                const std::string count = blocks[k].second.substr(0, blocks[k].second.find('\n'));
                EXPECT_EQ(line.rfind("[" + std::to_string(i) + "," + std::to_string(j) + "] " + count + " matches in ",
                                     0),
                          0u)
                    << line;
            }
        for (const std::string& name : list_dir(c.path()))
            EXPECT_TRUE(name.find(".journal") == std::string::npos && name.find(".partial") == std::string::npos)
                << name << " left after a complete run";
    }
    // The true pairs have matches; a copy matches as its original does.
    EXPECT_NE(body_of(first, "0 2"), "0\n");
    EXPECT_NE(body_of(first, "1 3"), "0\n");
    EXPECT_EQ(body_of(first, "4 6"), body_of(first, "0 2"));
    // Every true pair and its copies: 2 true pairs, each in 4 image combinations.
    const run_result again = run_match({c.list(), c / "again.txt", "--threads", "3", "--verbose"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(count_of(again.out, std::regex("; verified by [^\n]*, [1-9][0-9]* grown\n")), 8u) << again.out;
}

TEST(MatchCollection, APairMatchesAloneAsInTheCollection) {
    sample_collection four(sample_four);
    const run_result all = run_match({four.list(), four / "all.txt", "--threads", "2"});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::string everything = read_file(four / "all.txt");

    // adamA and adamB alone: images 0 and 1 instead of 0 and 2.
    sample_collection two({{"adamA.jpg", "adamA"}, {"adamB.jpg", "adamB"}});
    ASSERT_EQ(run_match({two.list(), two / "m.txt"}).status, 0);
    EXPECT_EQ(body_of(read_file(two / "m.txt"), "0 1"), body_of(everything, "0 2"));

    // A pair file (either order, a repeat) writes only its pairs, as matched in the whole run.
    write_file(four / "pairs.txt", "adamB.jpg adamA.jpg\nbookshB.jpg bookshA.jpg\nadamA.jpg adamB.jpg\n");
    const run_result chosen = run_match({four.list(), four / "chosen.txt", "--pairs", four / "pairs.txt"});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    const std::string subset = read_file(four / "chosen.txt");
    EXPECT_EQ(subset, "0 2\n" + body_of(everything, "0 2") + "1 3\n" + body_of(everything, "1 3"));

    // A list elsewhere that names the images by absolute paths finds them where they are.
    ASSERT_EQ(four.path().front(), '/');
    ASSERT_EQ(mkdir((four / "lists").c_str(), 0755), 0);
    std::string absolute;
    for (const auto& e : sample_four) absolute += four / e.first + "\n";
    write_file(four / "lists/abs.txt", absolute);
    const run_result by_path = run_match({four / "lists/abs.txt", four / "abs.txt", "--threads", "2"});
    ASSERT_EQ(by_path.status, 0) << by_path.err;
    EXPECT_EQ(read_file(four / "abs.txt"), everything);

    // Each image with the next one.
    ASSERT_EQ(run_match({four.list(), four / "seq.txt", "--sequential", "1"}).status, 0);
    std::string expected;
    for (const char* p : {"0 1", "1 2", "2 3"}) expected += std::string(p) + "\n" + body_of(everything, p);
    EXPECT_EQ(read_file(four / "seq.txt"), expected);

    // The report reads a file of some pairs.
    const run_result report = run_program(report_bin, {four.list(), four / "chosen.txt", four / "report"}, "");
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_TRUE(path_exists(four / "report/pair_0_2.svg"));
    EXPECT_FALSE(path_exists(four / "report/pair_0_1.svg"));

    // Another seed draws other starting populations but the same file format.
    const run_result seeded = run_match({four.list(), four / "s.txt", "--seed", "12345"});
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    EXPECT_EQ(blocks_of(read_file(four / "s.txt")).size(), 6u);
}

TEST(MatchCollection, KilledRunResumesWithTheIdenticalFile) {
    sample_collection c(sample_eight());
    const std::string out = c / "m.txt";
    const std::string journal = out + ".journal";
    const run_result reference = run_match({c.list(), c / "reference.txt", "--threads", "2"});
    ASSERT_EQ(reference.status, 0) << reference.err;

    // Kill the run once a few pairs are in the journal.
    const std::vector<std::string> args = {c.list(), out, "--threads", "2", "--log", c / "log.txt"};
    const pid_t pid = start_program(match_bin, args, c / "out1", c / "err1");
    ASSERT_GT(pid, 0);
    bool enough = false;
    for (int waited = 0; waited < 60000 && !enough; waited += 2) {
        enough = count_of(read_file(journal), journal_record_end) >= 3;
        if (!enough) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(enough) << "the run wrote no journal records";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed: " << read_file(c / "err1");
    EXPECT_FALSE(path_exists(out)) << "a killed run leaves no match file";

    // As if the kill had cut a record short.
    write_file(journal, read_file(journal) + "pair 0 1 3 1 3 0\n1 2\n");
    const std::string journal_before = read_file(journal);
    const std::size_t finished = count_of(journal_before, journal_record_end);
    ASSERT_LT(finished, 28u);

    // Other settings: refused, and the journal stays as it was.
    const run_result other = run_match({c.list(), out, "--quality", "0.5"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("[ERROR] " + journal +
                             ": the journal of an unfinished run with other settings (quality=0.69999999999999996 "
                             "then, quality=0.5 now); delete it to start over"),
              std::string::npos)
        << other.err;
    EXPECT_EQ(read_file(journal), journal_before);
    EXPECT_FALSE(path_exists(out));

    // The same arguments: only the pairs left are matched, and the file is the uninterrupted run's.
    const run_result resumed = run_match(args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("resuming from " + journal + ": " + std::to_string(finished) +
                               " of 28 pairs were finished by an earlier run (its incomplete last record was dropped)"),
              std::string::npos)
        << resumed.err;
    EXPECT_EQ(summary_counts(resumed.err), std::make_pair(static_cast<int>(finished), 28 - static_cast<int>(finished)));
    EXPECT_EQ(read_file(out), read_file(c / "reference.txt"));
    EXPECT_FALSE(path_exists(journal));
    EXPECT_FALSE(path_exists(out + ".partial"));

    // The log holds every pair's lines, in pair order, those of the killed run included.
    const std::string log = read_file(c / "log.txt");
    const std::regex pair_line("\\[(\\d+),(\\d+)\\] \\d+ matches in \\d+ groups\n\n");
    std::vector<std::string> order;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pair_line); it != std::sregex_iterator(); ++it)
        order.push_back((*it)[1].str() + " " + (*it)[2].str());
    ASSERT_EQ(order.size(), 28u);
    const auto blocks = blocks_of(read_file(out));
    for (std::size_t k = 0; k < 28; ++k) EXPECT_EQ(order[k], blocks[k].first);
}

// The eight images' pairs by retrieval: each image's copy is its most
// similar image, the other view of its scene (or that view's copy: equal
// scores go to the lower number) the next.
TEST(MatchCollection, RetrievalChoosesTheScenesPairsBesidesSequentialAndPairFile) {
    sample_collection c(sample_eight());
    const std::string vocabulary = c / "vocabulary.bin";
    const struct {
        std::vector<std::string> options;
        const char* pairs;  // the pair file written
    } cases[] = {
        {{"--retrieve", "1"},
         "adamA.jpg copy_adamA.jpg\nbookshB.jpg copy_bookshB.jpg\nadamB.jpg copy_adamB.jpg\n"
         "bookshA.jpg copy_bookshA.jpg\n"},
        {{"--retrieve", "2", "--vocabulary", vocabulary},
         "adamA.jpg adamB.jpg\nadamA.jpg copy_adamA.jpg\nadamA.jpg copy_adamB.jpg\n"
         "bookshB.jpg bookshA.jpg\nbookshB.jpg copy_bookshB.jpg\nbookshB.jpg copy_bookshA.jpg\n"
         "adamB.jpg copy_adamA.jpg\nadamB.jpg copy_adamB.jpg\nbookshA.jpg copy_bookshB.jpg\n"
         "bookshA.jpg copy_bookshA.jpg\n"},
        // The vocabulary written by the run before, read.
        {{"--retrieve", "1", "--vocabulary", vocabulary, "--sequential", "6"},
         "adamA.jpg bookshB.jpg\nadamA.jpg adamB.jpg\nadamA.jpg bookshA.jpg\nadamA.jpg copy_adamA.jpg\n"
         "adamA.jpg copy_bookshB.jpg\nadamA.jpg copy_adamB.jpg\n"
         "bookshB.jpg adamB.jpg\nbookshB.jpg bookshA.jpg\nbookshB.jpg copy_adamA.jpg\n"
         "bookshB.jpg copy_bookshB.jpg\nbookshB.jpg copy_adamB.jpg\nbookshB.jpg copy_bookshA.jpg\n"
         "adamB.jpg bookshA.jpg\nadamB.jpg copy_adamA.jpg\nadamB.jpg copy_bookshB.jpg\nadamB.jpg copy_adamB.jpg\n"
         "adamB.jpg copy_bookshA.jpg\nbookshA.jpg copy_adamA.jpg\nbookshA.jpg copy_bookshB.jpg\n"
         "bookshA.jpg copy_adamB.jpg\nbookshA.jpg copy_bookshA.jpg\n"
         "copy_adamA.jpg copy_bookshB.jpg\ncopy_adamA.jpg copy_adamB.jpg\ncopy_adamA.jpg copy_bookshA.jpg\n"
         "copy_bookshB.jpg copy_adamB.jpg\ncopy_bookshB.jpg copy_bookshA.jpg\ncopy_adamB.jpg copy_bookshA.jpg\n"},
        {{"--retrieve", "1", "--pairs", c / "given.txt", "--threads", "3"},
         "adamA.jpg bookshA.jpg\nadamA.jpg copy_adamA.jpg\nbookshB.jpg copy_bookshB.jpg\n"
         "adamB.jpg copy_adamB.jpg\nbookshA.jpg copy_bookshA.jpg\n"},
    };
    write_file(c / "given.txt", "bookshA.jpg adamA.jpg\n");
    std::string written;
    for (const auto& t : cases) {
        std::vector<std::string> args = {c.list(), c / "pairs.txt", "--retrieve-only"};
        args.insert(args.end(), t.options.begin(), t.options.end());
        const run_result r = run_match(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(c / "pairs.txt"), t.pairs) << t.options[1];
        const bool with_vocabulary = t.options.size() > 2 && t.options[2] == "--vocabulary";
        if (written.empty() && with_vocabulary) {
            written = read_file(vocabulary);
            EXPECT_NE(r.err.find(" descriptors in "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(", written to " + vocabulary + "\n"), std::string::npos) << r.err;
        } else if (with_vocabulary) {
            EXPECT_NE(r.err.find(" words read from " + vocabulary + "\n"), std::string::npos) << r.err;
        }
    }
    // Read, not written again: the bytes of the first run.
    EXPECT_EQ(read_file(vocabulary), written);

    // The pairs written serve --pairs, and the matches are those of the pairs alone.
    const run_result chosen = run_match({c.list(), c / "m.txt", "--pairs", c / "pairs.txt"});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(blocks_of(read_file(c / "m.txt")).size(), 5u);
    const run_result retrieved = run_match({c.list(), c / "r.txt", "--retrieve", "1", "--pairs", c / "given.txt"});
    ASSERT_EQ(retrieved.status, 0) << retrieved.err;
    EXPECT_EQ(read_file(c / "r.txt"), read_file(c / "m.txt"));

    // A damaged vocabulary is refused with one line, before anything is written.
    std::string damaged = written;
    damaged[damaged.size() / 2] ^= 1;
    write_file(vocabulary, damaged);
    const run_result refused = run_match({c.list(), c / "x.txt", "--retrieve", "2", "--vocabulary", vocabulary});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "[ERROR] " + vocabulary + ": checksum mismatch: the file is damaged or cut short\n");
    EXPECT_FALSE(path_exists(c / "x.txt"));
    EXPECT_FALSE(path_exists(c / "x.txt.journal"));
    EXPECT_EQ(read_file(vocabulary), damaged);
    // No output may be an input under another spelling, the vocabulary included.
    const run_result over_list = run_match({c.list(), c / "./list.txt", "--retrieve", "1", "--retrieve-only"});
    EXPECT_EQ(over_list.status, 1);
    EXPECT_EQ(over_list.err.rfind("[ERROR] " + c / "./list.txt" + ": cannot be the pair file: it is the image list", 0),
              0u)
        << over_list.err;
    const run_result over_vocabulary =
        run_match({c.list(), c / "./vocabulary.bin", "--retrieve", "1", "--vocabulary", vocabulary});
    EXPECT_EQ(over_vocabulary.status, 1);
    EXPECT_EQ(over_vocabulary.err, "[ERROR] " + c / "./vocabulary.bin" +
                                       ": cannot be the match file: it is the vocabulary file of this run (" +
                                       vocabulary + ")\n");
    EXPECT_EQ(read_file(vocabulary), damaged);
    // A tree of another shape than the options ask for.
    write_file(vocabulary, written);
    const run_result shape =
        run_match({c.list(), c / "x.txt", "--retrieve", "2", "--vocabulary", vocabulary, "--vocabulary-depth", "3"});
    EXPECT_EQ(shape.status, 1);
    EXPECT_EQ(shape.err, "[ERROR] " + vocabulary + ": a vocabulary of branching 10 and depth 6, not the one the "
                             "options ask for: remove the file to train another, or leave the options out\n");
}

TEST(MatchCollection, KilledRetrievalRunResumesWithTheIdenticalFile) {
    sample_collection c(sample_eight());
    const std::string out = c / "m.txt";
    const std::string journal = out + ".journal";
    // Without the vocabulary file: trained again, the same tree.
    const run_result reference = run_match({c.list(), c / "reference.txt", "--retrieve", "2", "--threads", "3"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(summary_counts(reference.err), std::make_pair(0, 10));

    const std::vector<std::string> args = {c.list(), out, "--retrieve", "2", "--vocabulary", c / "v.bin",
                                           "--threads", "1"};
    const pid_t pid = start_program(match_bin, args, c / "out1", c / "err1");
    ASSERT_GT(pid, 0);
    const bool enough = wait_while_running(pid, [&] { return count_of(read_file(journal), journal_record_end) >= 2; });
    kill(pid, SIGKILL);
    const int status = wait_for(pid);
    ASSERT_TRUE(enough) << "the run wrote no journal records";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed: " << read_file(c / "err1");
    const std::size_t finished = count_of(read_file(journal), journal_record_end);
    ASSERT_LT(finished, 10u);

    // Other pairs: the journal refuses them.
    const run_result other = run_match({c.list(), out, "--retrieve", "3", "--vocabulary", c / "v.bin"});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("[ERROR] " + journal +
                             ": the journal of an unfinished run with another pair selection (10 pairs then, 12 now)"),
              std::string::npos)
        << other.err;

    const run_result resumed = run_match(args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(summary_counts(resumed.err), std::make_pair(static_cast<int>(finished), 10 - static_cast<int>(finished)));
    EXPECT_EQ(read_file(out), read_file(c / "reference.txt"));
    EXPECT_FALSE(path_exists(journal));
}

TEST(MatchCollection, BudgetSmallerThanAPairSkipsItAndGoesOn) {
    sample_collection c(sample_four);
    const run_result r = run_match({c.list(), c / "m.txt", "--max-memory", "1K", "--threads", "2"});
    ASSERT_EQ(r.status, 3) << r.err;
    const std::regex skip(
        "\\[ERROR\\] pellanor-match: pair \\[\\d,\\d\\]: its \\d+ and \\d+ keypoints need up to [0-9.]+ MiB, more "
        "than the memory budget; no matches for this pair\n");
    EXPECT_EQ(count_of(r.err, skip), 6u) << r.err;
    EXPECT_NE(r.err.find("6 pairs refused by the memory budget"), std::string::npos) << r.err;
    for (const auto& b : blocks_of(read_file(c / "m.txt"))) EXPECT_EQ(b.second, "0\n") << b.first;
    EXPECT_EQ(blocks_of(read_file(c / "m.txt")).size(), 6u);
    // The refused pairs are not taken for done: the journal stays, and the
    // same command with room enough matches them.
    EXPECT_NE(r.err.find("6 pairs were not matched: the memory budget refused them; the 0 others are in "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(path_exists(c / "m.txt.journal"));
    const run_result again = run_match({c.list(), c / "m.txt", "--threads", "2"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("6 pairs (0 from the journal, 6 matched now)"), std::string::npos) << again.err;
    EXPECT_FALSE(path_exists(c / "m.txt.journal"));
    int with_matches = 0;
    for (const auto& b : blocks_of(read_file(c / "m.txt"))) with_matches += b.second != "0\n";
    EXPECT_EQ(with_matches, 2);

    // Room for the adam pair, but a game memory too small for its payoffs
    // even on the fewest candidates the game plays.
    write_file(c / "pairs.txt", "adamA.jpg adamB.jpg\n");
    const run_result payoffs =
        run_match({c.list(), c / "p.txt", "--game-memory", "1K", "--pairs", c / "pairs.txt"});
    ASSERT_EQ(payoffs.status, 0) << payoffs.err;
    EXPECT_NE(payoffs.err.find("[ERROR] pellanor::match_affine(): pair [0,2]: the payoffs of "), std::string::npos)
        << payoffs.err;
    EXPECT_NE(payoffs.err.find(" candidates exceed the game's memory of 1024 bytes"), std::string::npos)
        << payoffs.err;
    EXPECT_EQ(read_file(c / "p.txt"), "0 2\n0\n");
}

// One SIGTERM stops a pair in the middle of its work. Here the fit of E can
// never find a model (no match lies within 10^-6 px of a line), so only an
// interrupt ends its 2^31 - 1 rounds.
TEST(MatchCollection, TheFirstInterruptStopsThePairBeingMatched) {
    sample_collection c(sample_four);
    write_file(c / "pairs.txt", "adamA.jpg bookshB.jpg\nadamA.jpg adamB.jpg\n");
    const std::string journal = c / "m.txt.journal";
    const pid_t pid = start_program(match_bin,
                                    {c.list(), c / "m.txt", "--pairs", c / "pairs.txt", "--threads", "1", "--focal",
                                     "900", "--cx", "384", "--cy", "288", "--model-epipolar-px", "1e-6",
                                     "--essential-rounds", "2147483647"},
                                    c / "out", c / "err");
    ASSERT_GT(pid, 0);
    // The first pair (of two scenes) ends at once; the second is then being matched.
    const bool started = wait_while_running(pid, [&] { return count_of(read_file(journal), journal_record_end) == 1; });
    ASSERT_TRUE(started) << read_file(c / "err");
    kill(pid, SIGTERM);
    int status = 0;
    // A safeguard, not a measure: the run ends long before.
    for (int waited = 0; waited < 60000 && waitpid(pid, &status, WNOHANG) == 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "one SIGTERM did not stop the pair being matched";
    }
    ASSERT_TRUE(WIFEXITED(status)) << read_file(c / "err");
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(read_file(c / "err").find("interrupted; 1 of 2 pairs are in " + journal +
                                        ": run the same command again to resume"),
              std::string::npos)
        << read_file(c / "err");
    EXPECT_EQ(count_of(read_file(journal), journal_record_end), 1u) << "the pair cut short is not journaled";
    EXPECT_FALSE(path_exists(c / "m.txt"));
    EXPECT_FALSE(path_exists(c / "m.txt.partial"));
}

TEST(MatchCollection, BadInputStopsBeforeAnyOutput) {
    const struct {
        const char* what;
        std::vector<std::string> extra;
        const char* error;  // in standard error, with @ for the fixture's folder
    } cases[] = {
        {"no list", {"@/nolist.txt", "@/m.txt"}, "[ERROR] @/nolist.txt: cannot be opened (No such file or directory)\n"},
        {"one image", {"@/one.txt", "@/m.txt"}, "[ERROR] @/one.txt: 1 image has a key file; matching needs two\n"},
        {"bad key file", {"@/bad.txt", "@/m.txt"}, "[ERROR] @/bad.key: keypoint 0: missing or malformed"},
        {"unknown pair name",
         {"@/list.txt", "@/m.txt", "--pairs", "@/pairs.txt"},
         "[ERROR] @/pairs.txt:2: \"nothere.jpg\" is not an image of the list\n"},
        {"no pair file",
         {"@/list.txt", "@/m.txt", "--pairs", "@/none.txt"},
         "[ERROR] @/none.txt: cannot open the pair file (No such file or directory)\n"},
        {"output folder missing",
         {"@/list.txt", "@/no/such/m.txt"},
         "[ERROR] @/no/such/m.txt.journal: cannot be the journal: No such file or directory\n"},
        {"output is a folder", {"@/list.txt", "@"}, "[ERROR] @: is a folder; OUT names the match file to write\n"},
    };
    for (const auto& t : cases) {
        sample_collection c(sample_four);
        write_file(c / "one.txt", "adamA.jpg\nmissing.jpg\n");
        write_file(c / "bad.key", "1 128\n1 2 x 4\n");
        write_file(c / "bad.txt", "adamA.jpg\nbad.jpg\n");
        write_file(c / "pairs.txt", "adamA.jpg adamB.jpg\nnothere.jpg adamA.jpg\n");
        const std::vector<std::string> before = list_dir(c.path());
        std::vector<std::string> args;
        for (std::string a : t.extra) args.push_back(a[0] == '@' ? c.path() + a.substr(1) : a);
        const run_result r = run_match(args);
        EXPECT_EQ(r.status, 1) << t.what << ": " << r.err;
        std::string error = t.error;
        for (std::size_t at; (at = error.find('@')) != std::string::npos;) error.replace(at, 1, c.path());
        EXPECT_NE(r.err.find(error), std::string::npos) << t.what << ": " << r.err;
        EXPECT_EQ(list_dir(c.path()).size(), before.size()) << t.what << ": no file written";
    }
}

namespace {

// The match count of every block.
std::vector<int> counts_of(const std::string& file) {
    std::vector<int> counts;
    for (const auto& b : blocks_of(file)) counts.push_back(std::stoi(b.second));
    return counts;
}

}  // namespace

TEST(MatchCollection, VerificationDropsTheWrongGroupsOfCrossScenePairs) {
    // Loose settings let wrong groups through on pairs of different scenes.
    sample_collection c(sample_four);
    const std::vector<std::string> loose = {"--min-group-size", "3", "--min-average-payoff", "0.2", "--verbose"};
    auto run_with = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args = {c.list(), c / (name + ".txt"), "--log", c / (name + ".log")};
        args.insert(args.end(), loose.begin(), loose.end());
        args.insert(args.end(), extra.begin(), extra.end());
        const run_result r = run_match(args);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return r;
    };
    // Pairs (0,2) and (1,3) show one scene each; the other four are cross-scene.
    const std::size_t cross[] = {0, 2, 3, 5};
    const run_result groups = run_with("groups", {"--verify", "off"});
    const std::vector<int> unverified = counts_of(read_file(c / "groups.txt"));
    ASSERT_EQ(unverified.size(), 6u);
    int wrong = 0;
    for (std::size_t k : cross) wrong += unverified[k];
    ASSERT_GE(wrong, 15) << "the loose settings should let wrong groups through";
    EXPECT_EQ(groups.out.find("verified"), std::string::npos) << "no verdict without the verification";

    for (const char* preset : {"balanced", "dense"}) {
        SCOPED_TRACE(preset);
        const run_result r = run_with(preset, {"--preset", preset});
        const std::vector<int> counts = counts_of(read_file(c / (std::string(preset) + ".txt")));
        ASSERT_EQ(counts.size(), 6u);
        for (std::size_t k : cross) EXPECT_EQ(counts[k], 0) << "pair " << k;
        EXPECT_GT(counts[1], 15);
        EXPECT_GT(counts[4], 15);
        // Refused pairs say why, on standard output and in the log. Pair (0,1)
        // has enough group matches: its geometry refuses it.
        const std::regex refused("\\[0,1\\] 0 matches in \\d+ groups; refused: no two-view model explains");
        EXPECT_TRUE(std::regex_search(r.out, refused)) << r.out;
        const std::string log = read_file(c / (std::string(preset) + ".log"));
        EXPECT_EQ(count_of(log, std::regex("\nPair verification: refused: [^\n]+\n\\[\\d,\\d\\] 0 matches in")), 4u)
            << log;
        EXPECT_EQ(count_of(log, std::regex("\nPair verification: verified by ")), 2u) << log;
    }
}

TEST(MatchCollection, WithoutVerificationTheDemoSettingsGiveTheClassicDemoFile) {
    sample_collection c(sample_four);
    const run_result classic = run_program(PELLANOR_BIN,
                                           {c.list(), c / "classic.txt", "20", "5", "5", "0.7", "0.001", "0.6", "5000",
                                            "13", "0", "0", "0", "0", "3"},
                                           c.path());
    ASSERT_EQ(classic.status, 0) << classic.err;
    const run_result groups = run_match({c.list(), c / "groups.txt", "--preset", "balanced", "--verify", "off"});
    ASSERT_EQ(groups.status, 0) << groups.err;
    EXPECT_EQ(read_file(c / "groups.txt"), read_file(c / "classic.txt"));
    // Verification only takes away from the groups: the verified pairs keep a
    // subset of the group matches; growth adds to what its model verifies.
    const run_result balanced = run_match({c.list(), c / "balanced.txt", "--preset", "balanced"});
    const run_result dense = run_match({c.list(), c / "dense.txt"});
    ASSERT_EQ(balanced.status, 0) << balanced.err;
    ASSERT_EQ(dense.status, 0) << dense.err;
    for (const char* pair : {"0 2", "1 3"}) {
        SCOPED_TRACE(pair);
        const std::string g = body_of(read_file(c / "groups.txt"), pair);
        const std::string b = body_of(read_file(c / "balanced.txt"), pair);
        const std::string d = body_of(read_file(c / "dense.txt"), pair);
        const std::string b_lines = b.substr(b.find('\n') + 1), d_lines = d.substr(d.find('\n') + 1);
        std::istringstream kept(b_lines);
        for (std::string line; std::getline(kept, line);)
            EXPECT_NE(g.find("\n" + line + "\n"), std::string::npos) << line << " is not a group match";
        EXPECT_GT(std::count(d_lines.begin(), d_lines.end(), '\n'), std::count(b_lines.begin(), b_lines.end(), '\n'));
    }
}
