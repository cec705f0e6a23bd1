// pellanor-match's command line: every option, its default, its checks.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "match_options.h"

namespace {

// Feeds argument lists to parse_match_command_line and checks the outcome it returns, together
// with the settings or the one-line error that belong to it. Settings that parse are taken a step
// further through to_matcher_options, so both the command line's values and the matcher's own
// fields are pinned. The last test starts the built program instead and looks at exit status, both
// output streams and the directory left behind. Cases about a single option go through with_paths,
// which puts LIST and OUT in front so that a missing path cannot be the reason for the error. The
// tests share no state and may run in any order.
std::vector<std::string> with_paths(std::vector<std::string> options) {
    options.insert(options.begin(), {"list.txt", "out.txt"});
    return options;
}

}  // namespace

TEST(MatchOptions, DefaultsAreTheDemoSettings) {
    const parse_result r = parse_match_command_line({"list.txt", "out.txt"});
    // Stops the test here if parsing failed, because the settings mean nothing then; the streamed
    // error tells why.
    ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
    const match_settings& s = r.settings;
    EXPECT_EQ(s.list_path, "list.txt");
    EXPECT_EQ(s.out_path, "out.txt");
    // The demo run: 20 5 5 0.7 0.001 0.6 5000 13, no filter, 3 px.
    EXPECT_EQ(s.max_groups, 20);
    EXPECT_EQ(s.min_group_size, 5);
    EXPECT_EQ(s.neighbours, 5);
    // Exact comparison of doubles works because the default and the expected value are the same
    // literal; a default held as float would fail, since 0.7f is not 0.7.
    EXPECT_EQ(s.quality, 0.7);
    EXPECT_EQ(s.payoff_lambda, 0.001);
    EXPECT_EQ(s.min_average_payoff, 0.6);
    EXPECT_EQ(s.max_iterations, 5000);
    // The setting holds the exponent without its sign; to_matcher_options turns 13 into the
    // tolerance 10^-13 checked below.
    EXPECT_EQ(s.tolerance_exponent, 13);
    EXPECT_FALSE(s.filter);
    EXPECT_EQ(s.max_epipolar_distance, 3.0);
    EXPECT_EQ(s.seed, 1u);
    // Zero can only mean that the option was absent, as --threads 0 on the command line is
    // rejected. The same holds for --max-memory below.
    EXPECT_EQ(s.threads, 0);  // every core
    EXPECT_EQ(s.max_memory, 0u);  // the default share

    // The matcher gets them as the classic program passes its arguments.
    const matcher_options o = to_matcher_options(s);
    EXPECT_EQ(o.method, matcher_options::AGT);
    EXPECT_EQ(o.filter, matcher_options::NoFilter);
    EXPECT_EQ(o.max_n_groups, 20);
    EXPECT_EQ(o.min_group_size, 5);
    EXPECT_EQ(o.neighbors, 5);
    EXPECT_EQ(o.quality_thresh_affine, 0.7);
    EXPECT_EQ(o.payoff_lambda_affine, 0.001);
    EXPECT_EQ(o.avg_payoff_thresh, 0.6);
    EXPECT_EQ(o.dyn_max_iters, 5000);
    // Compared bit for bit, so the conversion has to give the same double as this pow call;
    // computing the power another way could differ in the last bit.
    EXPECT_EQ(o.dyn_toll, std::pow(10.0, -13.0));
    // check() reports problems as text, so an empty string means the matcher accepts the converted
    // defaults.
    EXPECT_EQ(o.check(), "");
}

TEST(MatchOptions, ReadsEveryOption) {
    // Each value differs from its default, so an option that is parsed but not stored shows up.
    // The line also mixes "--name value" with "--name=value", uses the second spelling
    // --neighbors, and passes -2.5, which must be read as a value despite its dash. --pairs cannot
    // join in, since it and --sequential exclude each other.
    const parse_result r = parse_match_command_line(
        with_paths({"--max-groups", "7", "--min-group-size=4", "--neighbors", "3", "--quality", "0.5",
                    "--payoff-lambda", "0.01", "--min-average-payoff", "0.55", "--max-iterations", "900",
                    "--tolerance-exponent", "6", "--filter", "--focal", "921.6", "--cx", "384", "--cy", "-2.5",
                    "--max-epipolar-distance", "2", "--seed", "18446744073709551615", "--threads", "3",
                    "--sequential", "2", "--max-memory", "1.5G", "--log", "l.txt", "--verbose"}));
    ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
    const match_settings& s = r.settings;
    EXPECT_EQ(s.max_groups, 7);
    EXPECT_EQ(s.min_group_size, 4);
    EXPECT_EQ(s.neighbours, 3);
    EXPECT_EQ(s.quality, 0.5);
    EXPECT_EQ(s.payoff_lambda, 0.01);
    EXPECT_EQ(s.min_average_payoff, 0.55);
    EXPECT_EQ(s.max_iterations, 900);
    EXPECT_EQ(s.tolerance_exponent, 6);
    EXPECT_TRUE(s.filter);
    EXPECT_TRUE(s.calibration_given);
    EXPECT_EQ(s.focal, 921.6);
    EXPECT_EQ(s.cx, 384);
    EXPECT_EQ(s.cy, -2.5);
    EXPECT_EQ(s.max_epipolar_distance, 2);
    // This is 2^64 - 1, the largest 64-bit seed. A double holds whole numbers exactly only up to
    // 2^53, so parsing the seed through one would round it to 2^64, which no longer fits.
    EXPECT_EQ(s.seed, 18446744073709551615ull);
    EXPECT_EQ(s.threads, 3);
    EXPECT_EQ(s.sequential, 2);
    // 1.5G is 1.5 * 2^30 = 3 * 2^29 = 1610612736 bytes, written as a shift to stay in whole
    // numbers.
    EXPECT_EQ(s.max_memory, std::size_t(3) << 29);
    EXPECT_EQ(s.log_path, "l.txt");
    EXPECT_TRUE(s.verbose);

    const matcher_options o = to_matcher_options(s);
    EXPECT_EQ(o.filter, matcher_options::StratifiedEpipolarFilter);
    EXPECT_EQ(o.filter_max_epi_dist, 2);
    EXPECT_EQ(o.dyn_toll, std::pow(10.0, -6.0));
}

TEST(MatchOptions, RejectsBadCommandLinesWithOneReason) {
    struct bad_case {
        std::vector<std::string> args;
        const char* error;  // the start of the message
    };
    // Values sit on or just past a limit where there is one. Whole numbers too big for 32 or even
    // 64 bits must be reported as out of range, not wrap around into it, while 1e999 overflows a
    // double to infinity and counts as not finite. Both spellings of --neighbours count as one
    // option when repeats are looked for. The double space in one message is the value's own
    // leading blank, echoed unchanged.
    const bad_case cases[] = {
        {{}, "expected LIST OUT"},
        {{"list.txt"}, "expected OUT after LIST"},
        {{"a", "b", "c"}, "unexpected argument c"},
        {with_paths({"--bogus"}), "unknown option --bogus"},
        {with_paths({"-x"}), "unknown option -x"},
        {with_paths({"--max-groups"}), "--max-groups needs a value"},
        {with_paths({"--max-groups", "0"}), "--max-groups 0: must be from 1 to"},
        {with_paths({"--max-groups", "3x"}), "--max-groups 3x: not a number"},
        {with_paths({"--max-groups", "2.5"}), "--max-groups 2.5: must be a whole number"},
        {with_paths({"--max-groups", " 3"}), "--max-groups  3: not a number"},
        {with_paths({"--max-groups", "99999999999"}), "--max-groups 99999999999: must be from 1 to"},
        {with_paths({"--max-groups", "99999999999999999999999"}), "--max-groups 99999999999999999999999: must be from 1"},
        {with_paths({"--max-groups", "1", "--max-groups", "2"}), "--max-groups given twice"},
        {with_paths({"--neighbours", "1", "--neighbors", "2"}), "--neighbours given twice"},
        {with_paths({"--min-group-size", "2"}), "--min-group-size 2: must be from 3 to"},
        {with_paths({"--neighbours", "-1"}), "--neighbours -1: must be from 1 to"},
        {with_paths({"--quality", "1"}), "--quality 1: must be at least 0 and below 1"},
        {with_paths({"--quality", "-0.1"}), "--quality -0.1: must be at least 0"},
        {with_paths({"--quality", "nan"}), "--quality nan: must be a finite number"},
        {with_paths({"--quality", ""}), "--quality : not a number"},
        {with_paths({"--payoff-lambda", "inf"}), "--payoff-lambda inf: must be a finite number"},
        {with_paths({"--payoff-lambda", "-1e-3"}), "--payoff-lambda -1e-3: must be at least 0"},
        {with_paths({"--payoff-lambda", "1e999"}), "--payoff-lambda 1e999: must be a finite number"},
        {with_paths({"--min-average-payoff", "1.5"}), "--min-average-payoff 1.5: must be from 0 to 1"},
        {with_paths({"--max-iterations", "0"}), "--max-iterations 0: must be from 1 to"},
        {with_paths({"--tolerance-exponent", "301"}), "--tolerance-exponent 301: must be from 0 to 300"},
        {with_paths({"--tolerance-exponent", "-1"}), "--tolerance-exponent -1: must be from 0 to 300"},
        {with_paths({"--filter=yes"}), "--filter takes no value"},
        {with_paths({"--filter", "--focal", "0", "--cx", "1", "--cy", "1"}), "--focal 0: must be above 0"},
        {with_paths({"--filter", "--focal", "800", "--cx", "NaN", "--cy", "1"}), "--cx NaN: must be a finite"},
        {with_paths({"--filter", "--focal", "800"}), "--focal, --cx and --cy go together"},
        {with_paths({"--preset", "precise", "--focal", "800", "--cx", "1", "--cy", "1"}),
         "--focal applies with --filter or --verify on only"},
        {with_paths({"--max-epipolar-distance", "2"}), "--max-epipolar-distance applies with --filter only"},
        {with_paths({"--filter", "--max-epipolar-distance", "0"}), "--max-epipolar-distance 0: must be above 0"},
        {with_paths({"--seed", "-1"}), "--seed -1: must be a whole number from 0 to 18446744073709551615"},
        {with_paths({"--seed", "18446744073709551616"}), "--seed 18446744073709551616: must be a whole number"},
        {with_paths({"--threads", "0"}), "--threads 0: must be from 1 to 1024"},
        {with_paths({"--threads", "1025"}), "--threads 1025: must be from 1 to 1024"},
        {with_paths({"--sequential", "0"}), "--sequential 0: must be from 1 to"},
        {with_paths({"--pairs", "p.txt", "--sequential", "1"}), "--pairs and --sequential exclude each other"},
        {with_paths({"--pairs", ""}), "--pairs : needs a file name"},
        {with_paths({"--max-memory", "0"}), "--max-memory 0: expected a size such as 512M"},
        {with_paths({"--max-memory", "12X"}), "--max-memory 12X: expected a size"},
        {with_paths({"--max-memory", "-5M"}), "--max-memory -5M: expected a size"},
        {with_paths({"--log", "out.txt"}), "--log names OUT"},
        {{"same.txt", "same.txt"}, "OUT names LIST"},
    };
    for (const bad_case& c : cases) {
        const parse_result r = parse_match_command_line(c.args);
        std::string line;
        // Brackets keep an empty argument or a leading blank visible in the failure text.
        for (const std::string& a : c.args) line += " [" + a + "]";
        EXPECT_EQ(r.outcome, parse_outcome::error) << line;
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // expected texts can therefore stop before an upper limit, as in "must be from 1 to".
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << line << "\n  got: " << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << line;
    }
}

TEST(MatchOptions, HelpAndVersionWinAndTheHelpNamesEveryOptionWithItsDefault) {
    // Help wins although an unknown option comes first, so the parser may not settle on its first
    // error before it has looked for --help.
    EXPECT_EQ(parse_match_command_line({"--bogus", "--help"}).outcome, parse_outcome::help);
    EXPECT_EQ(parse_match_command_line({"-h"}).outcome, parse_outcome::help);
    EXPECT_EQ(parse_match_command_line({"a", "b", "--version"}).outcome, parse_outcome::version);
    // After "--" everything is a path.
    const parse_result dashed = parse_match_command_line({"--", "--help", "-out.txt"});
    ASSERT_EQ(dashed.outcome, parse_outcome::run) << dashed.error;
    EXPECT_EQ(dashed.settings.list_path, "--help");
    EXPECT_EQ(dashed.settings.out_path, "-out.txt");

    std::ostringstream help;
    print_match_help(help);
    const std::string text = help.str();
    const char* const options[] = {"--max-groups", "--min-group-size", "--neighbours", "--quality",
                                   "--payoff-lambda", "--min-average-payoff", "--max-iterations",
                                   "--tolerance-exponent", "--filter", "--focal", "--cx", "--cy",
                                   "--max-epipolar-distance", "--seed", "--threads", "--pairs", "--sequential",
                                   "--max-memory", "--log", "--verbose", "--help", "--version"};
    // The blanks on both sides make the name match as a whole word, so a mention inside a longer
    // name or before punctuation does not count.
    for (const char* o : options) EXPECT_NE(text.find(std::string(" ") + o + " "), std::string::npos) << o;
    // These texts repeat the values of the defaults test above; changing a default means changing
    // the help and both tests.
    for (const char* d : {"default 20", "default 5", "default 0.7", "default 0.001", "default 0.6", "default 5000",
                          "default 13", "default 3", "default 1", "default every core", "default half the memory"})
        EXPECT_NE(text.find(d), std::string::npos) << d;
}

TEST(MatchOptions, MemorySizes) {
    // Suffixes are powers of 1024 in either case, with an optional B or iB. 0.1 is rejected
    // because it comes to less than one byte, 1e3 because exponents are not read, and 99999999999T
    // because about 10^11 * 2^40 exceeds 64 bits. The 2T row needs a 64-bit size_t, as the shift
    // by 40 is undefined on a narrower one.
    const struct {
        const char* text;
        std::size_t bytes;  // 0: rejected
    } cases[] = {
        {"1", 1},
        {"1000000", 1000000},
        {"512M", std::size_t(512) << 20},
        {"512m", std::size_t(512) << 20},
        {"512MB", std::size_t(512) << 20},
        {"512MiB", std::size_t(512) << 20},
        {"4G", std::size_t(4) << 30},
        {"1.5G", std::size_t(3) << 29},
        {"2T", std::size_t(2) << 40},
        {"64K", std::size_t(64) << 10},
        {"100B", 100},
        {"0", 0},
        {"0.1", 0},
        {"", 0},
        {"M", 0},
        {"5Q", 0},
        {"5MX", 0},
        {"1e3", 0},
        {"-1G", 0},
        {"1..5G", 0},
        {"99999999999T", 0},
    };
    for (const auto& c : cases) {
        std::size_t bytes = 0;
        EXPECT_EQ(parse_memory_size(c.text, bytes), c.bytes != 0) << c.text;
        // The output is compared only after success; what a rejected text leaves in it is not
        // pinned.
        if (c.bytes) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
    EXPECT_EQ(format_memory_size(800), "800 bytes");
    // 3 * 2^29 / 2^30 = 1.5, shown with two decimals, whereas 512 * 2^20 stays below one GiB and
    // prints as whole MiB.
    EXPECT_EQ(format_memory_size(std::size_t(3) << 29), "1.50 GiB");
    EXPECT_EQ(format_memory_size(std::size_t(512) << 20), "512 MiB");
}

TEST(MatchOptions, BadCommandLineOfTheProgramExitsTwoAndTouchesNoFile) {
    const std::vector<std::vector<std::string>> lines = {
        {"list.txt", "out.txt", "--quality", "2"},
        {"list.txt", "out.txt", "--threads", "many"},
        {"list.txt", "out.txt", "--frobnicate"},
        {"list.txt"},
    };
    for (const std::vector<std::string>& args : lines) {
        // A new directory for each command line, so a file left by one run cannot affect the
        // listing of the next.
        temp_dir dir;
        // The list exists, so the run cannot fail merely because LIST is missing.
        write_file(dir / "list.txt", "a.jpg\n");
        const run_result r = run_program(PELLANOR_MATCH_BIN, args, dir.path());
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("pellanor-match: ", 0), 0u) << r.err;
        // The first newline must also be the last character, which means exactly one line. For
        // empty output both sides would be npos and agree, so it is the prefix check above that
        // rules that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        // Comparing the whole listing catches an output, log or temporary file of any name, not
        // just out.txt.
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"list.txt"}) << args.back();
    }
    // Help and version need no paths, exit with 0 and write to standard output, unlike the errors
    // above.
    const run_result help = run_program(PELLANOR_MATCH_BIN, {"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: pellanor-match LIST OUT [options]", 0), 0u);
    const run_result version = run_program(PELLANOR_MATCH_BIN, {"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("pellanor-match ", 0), 0u);
}
