// pellanor-match's command line: every option, its default, its checks.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "collection/match_options.h"
#include "collection/option_table.h"

namespace {

// Puts the two positional paths in front of the options, so a case needs to spell out only what it
// is about: {"--seed", "5"} becomes list.txt out.txt --seed 5. The vector is taken by value, so
// the caller's own copy stays as it was. Cases with --colmap-database build their argument lists
// by hand, because there a second path such as out.txt is an error.
std::vector<std::string> with_paths(std::vector<std::string> options) {
    options.insert(options.begin(), {"list.txt", "out.txt"});
    return options;
}

}  // namespace

// Pins the result of a command line with nothing but the two paths, first in match_settings and
// then in the matcher_options made from them. A changed default has to be changed here as well,
// which keeps it from slipping in unnoticed.
TEST(MatchOptions, DefaultsAreTheDemoSettings) {
    const parse_result r = parse_match_command_line({"list.txt", "out.txt"});
    // An ASSERT rather than an EXPECT: after a failed parse the settings mean nothing, so the
    // checks below would only add noise. The parser's own message is printed as the cause.
    ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
    // A reference into r, so r has to live as long as s is used.
    const match_settings& s = r.settings;
    EXPECT_EQ(s.list_path, "list.txt");
    EXPECT_EQ(s.out_path, "out.txt");
    // The demo run: 20 5 5 0.7 0.001 0.6 5000 13, no filter, 3 px.
    EXPECT_EQ(s.max_groups, 20);
    EXPECT_EQ(s.min_group_size, 5);
    EXPECT_EQ(s.neighbours, 5);
    // Exact comparison of doubles is right here. Nothing is computed on the way, so the setting
    // and the literal 0.7 must be the same nearest double.
    EXPECT_EQ(s.quality, 0.7);
    EXPECT_EQ(s.payoff_lambda, 0.001);
    EXPECT_EQ(s.min_average_payoff, 0.6);
    EXPECT_EQ(s.max_iterations, 5000);
    EXPECT_EQ(s.tolerance_exponent, 13);
    EXPECT_FALSE(s.filter);
    EXPECT_EQ(s.max_epipolar_distance, 3.0);
    EXPECT_EQ(s.seed, 1u);
    // 0 can stand for this because the command line cannot produce it: --threads 0 is rejected,
    // with 1 as the lowest count.
    EXPECT_EQ(s.threads, 0);  // every core
    // As with the threads, 0 is free to mean that nothing was given, since --max-memory 0 is
    // refused as a size.
    EXPECT_EQ(s.max_memory, 0u);  // the default share
    // Here 0 would be a legal value with a meaning of its own, all candidates, so the default has
    // to be a real number.
    EXPECT_EQ(s.max_game_candidates, 3000);
    // 32 MiB, 32 * 2^20 = 33554432 bytes. The cast comes before the shift so that the arithmetic
    // is done in std::size_t; the larger sizes in these tests, such as 4 << 30, would overflow an
    // int.
    EXPECT_EQ(s.max_game_memory, std::size_t(32) << 20);
    // The dense preset: the demo settings, verified and grown, at the stage's own defaults.
    EXPECT_EQ(s.preset, "dense");
    // Both stages are on without being asked for, which is why the options that need --verify on
    // or --grow on can be given without a preset.
    EXPECT_TRUE(s.verify);
    EXPECT_TRUE(s.grow);
    // Naming the default preset must give the same fingerprint as leaving it out, so the
    // fingerprint depends on the resulting settings and not on how they were typed.
    EXPECT_EQ(settings_fingerprint(s), settings_fingerprint(parse_match_command_line(
                                           {"list.txt", "out.txt", "--preset", "dense"}).settings));
    // The expected growth values come from a default-constructed growth_options, not from
    // literals. The stage stays the one owner of its defaults, and the parser must leave untouched
    // what the user did not set.
    const growth_options g;
    EXPECT_EQ(s.growth.min_matches, g.min_matches);
    EXPECT_EQ(s.growth.max_descriptor_ratio, g.max_descriptor_ratio);
    EXPECT_EQ(s.growth.max_orientation_diff, g.max_orientation_diff);
    // A literal, unlike its neighbours: guided matching has to be on by default, whatever
    // growth_options says.
    EXPECT_TRUE(s.growth.guided);
    EXPECT_EQ(s.growth.guided_ratio, g.guided_ratio);
    EXPECT_EQ(s.growth.guided_refit_ratio, g.guided_refit_ratio);
    EXPECT_EQ(s.growth.guided_refits, g.guided_refits);
    EXPECT_TRUE(s.colmap_database.empty());

    // The matcher gets them as the classic program passes its arguments.
    const matcher_options o = to_matcher_options(s);
    EXPECT_EQ(o.method, matcher_options::AGT);
    // The filter is a bool in the settings but an enumerator in the matcher: false becomes
    // NoFilter, and the test below sees true become StratifiedEpipolarFilter.
    EXPECT_EQ(o.filter, matcher_options::NoFilter);
    EXPECT_EQ(o.max_n_groups, 20);
    EXPECT_EQ(o.min_group_size, 5);
    EXPECT_EQ(o.neighbors, 5);
    EXPECT_EQ(o.quality_thresh_affine, 0.7);
    EXPECT_EQ(o.payoff_lambda_affine, 0.001);
    EXPECT_EQ(o.avg_payoff_thresh, 0.6);
    EXPECT_EQ(o.dyn_max_iters, 5000);
    // The settings hold the positive exponent 13 and the matcher wants the tolerance itself,
    // 10^-13. The expected value is computed with std::pow, as a literal 1e-13 could differ from
    // it in the last bit and fail an exact comparison.
    EXPECT_EQ(o.dyn_toll, std::pow(10.0, -13.0));
    EXPECT_EQ(o.max_game_candidates, 3000u);
    EXPECT_EQ(o.max_game_bytes, std::size_t(32) << 20);
    // check() reports a problem as text, so an empty string means that the matcher accepts the
    // defaults.
    EXPECT_EQ(o.check(), "");
}

// Gives the matching options values that differ from their defaults, so an option that is parsed
// but not stored shows up as a default left in place. A few more command lines cover what cannot
// stand together with the first one.
TEST(MatchOptions, ReadsEveryOption) {
    // Both spellings of a value are mixed on purpose, --name value and --name=value. --neighbors
    // must land in the field neighbours, as the second spelling of that option. The -2.5 after
    // --cy starts with a dash and still has to be read as a value, not as an option.
    const parse_result r = parse_match_command_line(
        with_paths({"--max-groups", "7", "--min-group-size=4", "--neighbors", "3", "--quality", "0.5",
                    "--payoff-lambda", "0.01", "--min-average-payoff", "0.55", "--max-iterations", "900",
                    "--tolerance-exponent", "6", "--filter", "--focal", "921.6", "--cx", "384", "--cy", "-2.5",
                    "--max-epipolar-distance", "2", "--seed", "18446744073709551615", "--threads", "3",
                    "--sequential", "2", "--max-memory", "1.5G", "--log", "l.txt", "--verbose", "--game-candidates",
                    "2500", "--game-memory=64M"}));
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
    // Set once --focal, --cx and --cy are there together; giving just some of them is an error.
    EXPECT_TRUE(s.calibration_given);
    EXPECT_EQ(s.focal, 921.6);
    EXPECT_EQ(s.cx, 384);
    EXPECT_EQ(s.cy, -2.5);
    EXPECT_EQ(s.max_epipolar_distance, 2);
    // The largest 64-bit value, 2^64 - 1. A seed that went through a double would be rounded to
    // 2^64 and no longer fit, so this needs whole-number parsing.
    EXPECT_EQ(s.seed, 18446744073709551615ull);
    EXPECT_EQ(s.threads, 3);
    EXPECT_EQ(s.sequential, 2);
    // 1.5G is 1.5 * 2^30 = 3 * 2^29 = 1610612736 bytes; writing it with 3 avoids a fraction in the
    // expected value.
    EXPECT_EQ(s.max_memory, std::size_t(3) << 29);
    EXPECT_EQ(s.log_path, "l.txt");
    EXPECT_TRUE(s.verbose);

    const matcher_options o = to_matcher_options(s);
    EXPECT_EQ(o.filter, matcher_options::StratifiedEpipolarFilter);
    EXPECT_EQ(o.filter_max_epi_dist, 2);
    // Exponent 6 gives 10^-6, which shows that the tolerance follows the option and is not fixed
    // at the default.
    EXPECT_EQ(o.dyn_toll, std::pow(10.0, -6.0));
    EXPECT_EQ(s.max_game_candidates, 2500);
    EXPECT_EQ(s.max_game_memory, std::size_t(64) << 20);
    EXPECT_EQ(o.max_game_candidates, 2500u);
    EXPECT_EQ(o.max_game_bytes, std::size_t(64) << 20);

    // The game's bounds apply whatever the stages after it: 0 candidates is all of them.
    const parse_result all = parse_match_command_line(
        with_paths({"--preset", "precise", "--game-candidates", "0", "--game-memory", "1"}));
    ASSERT_EQ(all.outcome, parse_outcome::run) << all.error;
    EXPECT_EQ(all.settings.max_game_candidates, 0);
    EXPECT_EQ(all.settings.max_game_memory, 1u);
    // The zero must arrive as zero. Replacing it by the default of 3000 would turn an explicit
    // request for all candidates into a limit.
    EXPECT_EQ(to_matcher_options(all.settings).max_game_candidates, 0u);
    // Pair choice by retrieval, beside the sequential pairs.
    const parse_result retrieval = parse_match_command_line(
        with_paths({"--retrieve", "20", "--sequential", "3", "--vocabulary", "v.bin", "--vocabulary-branching", "8",
                    "--vocabulary-depth=5", "--retrieve-only", "--retrieval-score", "l1"}));
    ASSERT_EQ(retrieval.outcome, parse_outcome::run) << retrieval.error;
    EXPECT_EQ(retrieval.settings.retrieve, 20);
    EXPECT_EQ(retrieval.settings.sequential, 3);
    EXPECT_EQ(retrieval.settings.vocabulary_path, "v.bin");
    EXPECT_EQ(retrieval.settings.vocabulary_branching, 8);
    EXPECT_EQ(retrieval.settings.vocabulary_depth, 5);
    // The flags record that the user typed the two values. The numbers alone could not tell that,
    // since a user may also type the default.
    EXPECT_TRUE(retrieval.settings.vocabulary_branching_given && retrieval.settings.vocabulary_depth_given);
    EXPECT_TRUE(retrieval.settings.retrieve_only);
    EXPECT_TRUE(retrieval.settings.retrieval_l1);
    // The same fields with nothing but --retrieve given: the tree shape falls back to 10 and 6 and
    // the flags stay false. 1 is also the lowest count that --retrieve accepts.
    const match_settings plain = parse_match_command_line(with_paths({"--retrieve", "1"})).settings;
    EXPECT_EQ(plain.vocabulary_branching, 10);
    EXPECT_EQ(plain.vocabulary_depth, 6);
    EXPECT_FALSE(plain.vocabulary_branching_given || plain.vocabulary_depth_given || plain.retrieve_only ||
                 plain.retrieval_l1);

    // 2147483647 is 2^31 - 1, the largest 32-bit int, and still accepted. The next number,
    // 2147483648, is among the rejected cases below, so both sides of the limit are covered.
    const parse_result most = parse_match_command_line(with_paths({"--game-candidates", "2147483647"}));
    ASSERT_EQ(most.outcome, parse_outcome::run) << most.error;
    EXPECT_EQ(most.settings.max_game_candidates, 2147483647);
}

// A table of command lines that must fail, each with the start of its message. The wording is part
// of what is tested: a case that is rejected for another reason than the one listed fails too.
TEST(MatchOptions, RejectsBadCommandLinesWithOneReason) {
    struct bad_case {
        // The complete argument list, paths included, so that a case can leave out a path or use a
        // database in place of OUT.
        std::vector<std::string> args;
        // Only a prefix, so a case can stop before a limit or a hint that it does not care about,
        // as "must be from 1 to" does.
        const char* error;  // the start of the message
    };
    // Most groups try both sides of a limit and then text that is no proper number. 99999999999 is
    // too big for an int and must give the range message, not a wrapped value; 1e999 overflows a
    // double and counts as not finite; 0x10 is refused although the C library would read it. 1e1
    // equals 10 but is not written as a whole number. Repeats are found across spellings:
    // --neighbours with --neighbors, or --game-memory with --game-memory=. With --verify off the
    // growth options are refused for want of --grow on, because growth goes off with the
    // verification.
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
        {with_paths({"--payoff-lambda", "0x10"}), "--payoff-lambda 0x10: not a number"},
        {with_paths({"--quality", "0x1p-1"}), "--quality 0x1p-1: not a number"},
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
        {with_paths({"--game-candidates", "-1"}), "--game-candidates -1: must be from 0 to 2147483647"},
        {with_paths({"--game-candidates", "2147483648"}), "--game-candidates 2147483648: must be from 0 to"},
        {with_paths({"--game-candidates", "1.5"}), "--game-candidates 1.5: must be a whole number from 0"},
        {with_paths({"--game-candidates", "inf"}), "--game-candidates inf: must be a whole number from 0"},
        {with_paths({"--game-candidates", "100x"}), "--game-candidates 100x: not a number"},
        {with_paths({"--game-candidates", ""}), "--game-candidates : not a number"},
        {with_paths({"--game-memory", "0"}), "--game-memory 0: expected a size such as 16M"},
        {with_paths({"--game-memory", "nan"}), "--game-memory nan: expected a size"},
        {with_paths({"--game-memory", "inf"}), "--game-memory inf: expected a size"},
        {with_paths({"--game-memory", "-32M"}), "--game-memory -32M: expected a size"},
        {with_paths({"--game-memory", "32MX"}), "--game-memory 32MX: expected a size"},
        {with_paths({"--game-memory", "16M", "--game-memory=8M"}), "--game-memory given twice"},
        {with_paths({"--log", "out.txt"}), "--log names OUT"},
        {{"same.txt", "same.txt"}, "OUT names LIST"},

        // Pair choice by retrieval.
        {with_paths({"--retrieve", "0"}), "--retrieve 0: must be from 1 to 2147483647"},
        {with_paths({"--retrieve", "-3"}), "--retrieve -3: must be from 1 to"},
        {with_paths({"--retrieve", "2.5"}), "--retrieve 2.5: must be a whole number from 1"},
        {with_paths({"--retrieve", "nan"}), "--retrieve nan: must be a whole number from 1"},
        {with_paths({"--retrieve", "20x"}), "--retrieve 20x: not a number"},
        {with_paths({"--retrieve", "9999999999"}), "--retrieve 9999999999: must be from 1 to"},
        {with_paths({"--vocabulary", "v.bin"}), "--vocabulary applies with --retrieve only"},
        {with_paths({"--vocabulary-depth", "4"}), "--vocabulary-depth applies with --retrieve only"},
        {with_paths({"--retrieve-only"}), "--retrieve-only applies with --retrieve only"},
        {with_paths({"--retrieve", "5", "--retrieve-only=yes"}), "--retrieve-only takes no value"},
        {with_paths({"--retrieve", "5", "--vocabulary", ""}), "--vocabulary : needs a file name"},
        {with_paths({"--retrieve", "5", "--vocabulary", "out.txt"}), "--vocabulary out.txt: names another file"},
        {with_paths({"--retrieve", "5", "--vocabulary", "list.txt"}), "--vocabulary list.txt: names another file"},
        {with_paths({"--retrieve", "5", "--vocabulary-branching", "1"}),
         "--vocabulary-branching 1: must be from 2 to 256"},
        {with_paths({"--retrieve", "5", "--vocabulary-branching", "257"}),
         "--vocabulary-branching 257: must be from 2 to 256"},
        {with_paths({"--retrieve", "5", "--vocabulary-depth", "0"}), "--vocabulary-depth 0: must be from 1 to 16"},
        {with_paths({"--retrieve", "5", "--vocabulary-depth", "17"}), "--vocabulary-depth 17: must be from 1 to 16"},
        {with_paths({"--retrieve", "5", "--retrieve", "6"}), "--retrieve given twice"},
        {with_paths({"--retrieve", "5", "--retrieval-score", "l2"}), "--retrieval-score l2: must be cosine or l1"},
        {with_paths({"--retrieval-score", "l1"}), "--retrieval-score applies with --retrieve only"},
        {{"--colmap-database", "db.db", "--retrieve", "5", "--retrieve-only"},
         "--retrieve-only writes the chosen pairs to OUT: it takes no --colmap-database"},

        // Presets and the stages after the groups.
        {with_paths({"--preset", "fast"}), "--preset fast: must be precise, balanced or dense"},
        {with_paths({"--preset", ""}), "--preset : must be precise, balanced or dense"},
        {with_paths({"--preset", "dense", "--preset=dense"}), "--preset given twice"},
        {with_paths({"--verify", "yes"}), "--verify yes: must be on or off"},
        {with_paths({"--grow"}), "--grow needs a value"},
        {with_paths({"--grow", "on", "--verify", "off"}), "--grow on needs --verify on"},
        {with_paths({"--preset", "precise", "--growth-ratio", "0.8"}), "--growth-ratio applies with --grow on only"},
        {with_paths({"--preset", "balanced", "--growth-radius-px", "5"}),
         "--growth-radius-px applies with --grow on only"},
        {with_paths({"--verify", "off", "--growth-groups", "3"}), "--growth-groups applies with --grow on only"},
        {with_paths({"--preset", "precise", "--min-pair-matches", "20"}),
         "--min-pair-matches applies with --verify on only"},
        {with_paths({"--min-pair-matches", "7"}), "--min-pair-matches 7: must be from 8 to"},
        {with_paths({"--min-pair-matches", "15.5"}), "--min-pair-matches 15.5: must be a whole number"},
        {with_paths({"--robust-method", "ransac"}), "--robust-method ransac: must be magsac or accurate"},
        {with_paths({"--model-epipolar-px", "0"}), "--model-epipolar-px 0: must be above 0"},
        {with_paths({"--model-epipolar-px", "nan"}), "--model-epipolar-px nan: must be a finite number"},
        {with_paths({"--model-transfer-px", "inf"}), "--model-transfer-px inf: must be a finite number"},
        {with_paths({"--model-transfer-px", "-3"}), "--model-transfer-px -3: must be above 0"},
        {with_paths({"--homography-ratio", "0"}), "--homography-ratio 0: must be above 0 and at most 1"},
        {with_paths({"--essential-ratio", "1.01"}), "--essential-ratio 1.01: must be above 0 and at most 1"},
        {with_paths({"--rotation-spread", "1"}), "--rotation-spread 1: must be at least 0 and below 1"},
        {with_paths({"--fit-confidence", "1"}), "--fit-confidence 1: must be above 0 and below 1"},
        {with_paths({"--fit-confidence", "0.99x"}), "--fit-confidence 0.99x: not a number"},
        {with_paths({"--fit-iterations", "0"}), "--fit-iterations 0: must be from 1 to"},
        {with_paths({"--essential-rounds", "-5"}), "--essential-rounds -5: must be from 1 to"},
        {with_paths({"--growth-ratio", "1.5"}), "--growth-ratio 1.5: must be above 0 and at most 1"},
        {with_paths({"--growth-ratio", "-inf"}), "--growth-ratio -inf: must be a finite number"},
        {with_paths({"--growth-radius-px", "0"}), "--growth-radius-px 0: must be above 0"},
        {with_paths({"--growth-scale-factor", "1"}), "--growth-scale-factor 1: must be above 1"},
        {with_paths({"--growth-orientation-deg", "181"}), "--growth-orientation-deg 181: must be above 0 and at most"},
        {with_paths({"--growth-orientation-deg", "0"}), "--growth-orientation-deg 0: must be above 0"},
        {with_paths({"--growth-groups", "0"}), "--growth-groups 0: must be from 1 to"},
        {with_paths({"--growth-both-ways", "1"}), "--growth-both-ways 1: must be on or off"},
        {with_paths({"--guided", "yes"}), "--guided yes: must be on or off"},
        {with_paths({"--guided", ""}), "--guided : must be on or off"},
        {with_paths({"--guided-ratio", "0"}), "--guided-ratio 0: must be above 0 and at most 1"},
        {with_paths({"--guided-ratio", "1.0001"}), "--guided-ratio 1.0001: must be above 0 and at most 1"},
        {with_paths({"--guided-ratio", "nan"}), "--guided-ratio nan: must be a finite number"},
        {with_paths({"--guided-ratio", "inf"}), "--guided-ratio inf: must be a finite number"},
        {with_paths({"--guided-ratio", "0.8x"}), "--guided-ratio 0.8x: not a number"},
        {with_paths({"--guided-refit-ratio", "-0.5"}), "--guided-refit-ratio -0.5: must be above 0 and at most 1"},
        {with_paths({"--guided-refit-ratio", "0"}), "--guided-refit-ratio 0: must be above 0 and at most 1"},
        {with_paths({"--guided-refit-ratio", "NaN"}), "--guided-refit-ratio NaN: must be a finite number"},
        {with_paths({"--guided-refit-ratio", "1e999"}), "--guided-refit-ratio 1e999: must be a finite number"},
        {with_paths({"--guided-refit-ratio", "0.7 "}), "--guided-refit-ratio 0.7 : not a number"},
        {with_paths({"--max-false-alarms", "0"}), "--max-false-alarms 0: must be above 0"},
        {with_paths({"--max-false-alarms", "inf"}), "--max-false-alarms inf: must be a finite number"},
        {with_paths({"--evidence-grid", "0"}), "--evidence-grid 0: must be from 1 to 1000"},
        {with_paths({"--preset", "precise", "--max-false-alarms", "2"}),
         "--max-false-alarms applies with --verify on only"},
        {with_paths({"--guided-refits", "101"}), "--guided-refits 101: must be from 0 to 100"},
        {with_paths({"--guided-refits", "-1"}), "--guided-refits -1: must be from 0 to 100"},
        {with_paths({"--guided-refits", "1e1"}), "--guided-refits 1e1: must be a whole number from 0 to 100"},
        {with_paths({"--guided-refits", "2x"}), "--guided-refits 2x: not a number"},
        {with_paths({"--preset", "balanced", "--guided", "on"}), "--guided applies with --grow on only"},
        {with_paths({"--grow", "off", "--guided-ratio", "0.7"}), "--guided-ratio applies with --grow on only"},
        {with_paths({"--preset", "precise", "--guided-refit-ratio", "0.6"}),
         "--guided-refit-ratio applies with --grow on only"},
        {with_paths({"--verify", "off", "--guided-refits", "2"}), "--guided-refits applies with --grow on only"},

        // The COLMAP database.
        {with_paths({"--overwrite"}), "--overwrite applies with --colmap-database only"},
        {{"--colmap-database", ""}, "--colmap-database : needs a file name"},
        {{"--colmap-database", "db.db", "list.txt", "out.txt"}, "unexpected argument out.txt (with --colmap-database"},
        {{"--colmap-database", "db.db", "db.db"}, "LIST names the database"},
        {{"--colmap-database", "db.db", "--log", "db.db"}, "--log names the database"},
        {{"--colmap-database=db.db", "--overwrite=yes"}, "--overwrite takes no value"},
    };
    for (const bad_case& c : cases) {
        const parse_result r = parse_match_command_line(c.args);
        // The arguments are put in brackets so that an empty one or one with a leading space can
        // be seen in a failure: " 3" is shown as [ 3].
        std::string line;
        for (const std::string& a : c.args) line += " [" + a + "]";
        // EXPECT throughout the loop, so one wrong case does not hide the ones after it.
        EXPECT_EQ(r.outcome, parse_outcome::error) << line;
        // rfind with start position 0 can match at the very beginning or not at all, which makes
        // it a prefix test: 0 if the message starts with the expected text, npos otherwise.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << line << "\n  got: " << r.error;
        // The program's error output has to be a single line, so the parser must not put a line
        // break into its message.
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << line;
    }
}

// --help and --version take precedence over errors and over an otherwise complete command line, so
// a user can always reach them. The help text is then searched for option names and defaults.
TEST(MatchOptions, HelpAndVersionWinAndTheHelpNamesEveryOptionWithItsDefault) {
    // The unknown option comes first, so the parser may not stop at the first error before it has
    // looked for --help.
    EXPECT_EQ(parse_match_command_line({"--bogus", "--help"}).outcome, parse_outcome::help);
    EXPECT_EQ(parse_match_command_line({"-h"}).outcome, parse_outcome::help);
    // Two paths alone would be a run; --version turns it into a request for the version.
    EXPECT_EQ(parse_match_command_line({"a", "b", "--version"}).outcome, parse_outcome::version);
    // After "--" everything is a path.
    const parse_result dashed = parse_match_command_line({"--", "--help", "-out.txt"});
    ASSERT_EQ(dashed.outcome, parse_outcome::run) << dashed.error;
    EXPECT_EQ(dashed.settings.list_path, "--help");
    EXPECT_EQ(dashed.settings.out_path, "-out.txt");

    std::ostringstream help;
    print_match_help(help);
    const std::string text = help.str();
    // Written out by hand, apart from the option table, so an option that vanishes from the table
    // by mistake is still missed here. The table test below checks the other direction.
    const char* const options[] = {"--max-groups", "--min-group-size", "--neighbours", "--quality",
                                   "--payoff-lambda", "--min-average-payoff", "--max-iterations",
                                   "--tolerance-exponent", "--filter", "--focal", "--cx", "--cy",
                                   "--max-epipolar-distance", "--seed", "--threads", "--pairs", "--sequential",
                                   "--max-memory", "--log", "--verbose", "--help", "--version", "--preset",
                                   "--verify", "--grow", "--robust-method", "--model-epipolar-px",
                                   "--model-transfer-px", "--homography-ratio", "--essential-ratio",
                                   "--rotation-spread", "--fit-confidence", "--fit-iterations", "--essential-rounds",
                                   "--min-pair-matches", "--growth-ratio", "--growth-radius-px",
                                   "--growth-scale-factor", "--growth-orientation-deg", "--growth-groups",
                                   "--growth-both-ways", "--colmap-database", "--overwrite", "--game-candidates",
                                   "--game-memory", "--guided", "--guided-ratio", "--guided-refit-ratio",
                                   "--guided-refits", "--max-false-alarms", "--evidence-grid", "--retrieve",
                                   "--vocabulary", "--vocabulary-branching", "--vocabulary-depth",
                                   "--retrieval-score", "--retrieve-only"};
    // The space on both sides makes it a match of the whole name. Without the one at the end,
    // --guided would be found in --guided-ratio and --retrieve in --retrieve-only.
    for (const char* o : options) EXPECT_NE(text.find(std::string(" ") + o + " "), std::string::npos) << o;
    // Entries that end in a line break require the value to close its line, so "default 2\n" is
    // not satisfied by "default 20" or "default 25". The search covers the whole text and does not
    // tie a default to its option.
    for (const char* d : {"default 20", "default 5", "default 0.7", "default 0.001", "default 0.6", "default 5000",
                          "default 13", "default 3", "default 1", "default every core", "default half the memory",
                          "default dense", "default magsac", "default 2\n", "default 0.8\n", "default 0.95\n",
                          "default 0.02\n", "default 0.9999\n", "default 10000\n", "default 1000\n",
                          "default 15\n", "default 0.9\n", "default 25\n", "default 1.41421", "default 30\n",
                          "default 2\n", "default on\n", "default 3000\n", "default 32.0 MiB\n", "default 0.7\n",
                          "precise: ", "balanced: ", "dense: "})
        EXPECT_NE(text.find(d), std::string::npos) << d;
}

// The option table is the one description of the options: --help prints every
// entry, and the manual's list is --help itself (tools/options_doc.sh writes it).
TEST(MatchOptions, HelpShowsEveryOptionOfTheTableAndTheManualShowsTheHelp) {
    std::ostringstream help;
    print_match_help(help);
    // The space after the name is asked for only when the entry has a value, since then something
    // must follow on the line. The name of a plain switch may end its line.
    for (const option_entry& o : option_table())
        EXPECT_NE(help.str().find(std::string(" ") + o.name + (o.value ? " " : "")), std::string::npos) << o.name;

    // The path is built from the source directory, so the test finds the manual whatever directory
    // it is started in.
    std::ifstream page(std::string(PELLANOR_SOURCE_DIR) + "/docs/collection.md");
    std::stringstream text;
    // If the page cannot be opened, nothing is copied and the manual is empty. The search for the
    // marker then fails, so a missing file is reported by the first ASSERT below.
    text << page.rdbuf();
    const std::string manual = text.str();
    // The marker includes the blank line and the opening fence, so the text right after it is the
    // first line of the help. The layout in the manual must match this to the character.
    const std::string begin = "<!-- options: pellanor-match --help -->\n\n```\n";
    const std::size_t from = manual.find(begin);
    ASSERT_NE(from, std::string::npos) << "docs/collection.md has no options block";
    // The search starts behind the marker. Started at its beginning, it would find the opening
    // fence and give an empty block.
    const std::size_t to = manual.find("```\n", from + begin.size());
    // Needed before the subtraction below: with npos for the end, the length would be meaningless.
    ASSERT_NE(to, std::string::npos);
    // Takes out notes that depend on the machine, together with the spaces before them: "default
    // every core (here 8)" becomes "default every core". Otherwise the manual could match the help
    // on one computer and not on another.
    const std::string machine_free = std::regex_replace(help.str(), std::regex(" *\\(here [^)]*\\)"), "");
    // The whole block is compared character for character, so changed wording, order or spacing in
    // the help also calls for a new manual.
    EXPECT_EQ(manual.substr(from + begin.size(), to - from - begin.size()), machine_free)
        << "docs/collection.md lists other options than --help: run tools/options_doc.sh";
}

// Covers reading a size with its suffix and writing one back. Suffixes count in powers of 1024 in
// either case, and M, MB and MiB mean the same: 512 * 2^20 = 536870912 bytes.
TEST(MatchOptions, MemorySizes) {
    const struct {
        const char* text;
        // 0 is free to mark a rejected text because no accepted text gives it: "0" itself is
        // refused, and so is "0.1", which is less than one byte. The last entry is about 1.1e23
        // bytes, beyond what 64 bits hold, and must be refused and not wrapped round.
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
        // Reset for each case, so a value left by the previous one cannot pass for this result.
        std::size_t bytes = 0;
        EXPECT_EQ(parse_memory_size(c.text, bytes), c.bytes != 0) << c.text;
        // The size is compared for accepted texts alone. For a rejected one the return value is
        // what counts, and the test makes no demand on bytes.
        if (c.bytes) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
    // Below one KiB the plain number of bytes is written. The larger sizes here get the binary
    // unit and three digits, 1.50 GiB and 512 MiB, so the number of decimals shrinks as the number
    // grows.
    EXPECT_EQ(format_memory_size(800), "800 bytes");
    EXPECT_EQ(format_memory_size(std::size_t(3) << 29), "1.50 GiB");
    EXPECT_EQ(format_memory_size(std::size_t(512) << 20), "512 MiB");
}

// Runs the real program, where the tests above call the parser directly. This shows that main
// turns a parse error into exit status 2 and one line on stderr, before it creates any file.
TEST(MatchOptions, BadCommandLineOfTheProgramExitsTwoAndTouchesNoFile) {
    // One line for each kind of mistake: a value out of range, text for a number, an unknown
    // option, a missing path, a value that is not finite, and options that contradict each other.
    // One of the database lines names the existing list.txt as its database, the other a file that
    // must not appear.
    const std::vector<std::vector<std::string>> lines = {
        {"list.txt", "out.txt", "--quality", "2"},
        {"list.txt", "out.txt", "--threads", "many"},
        {"list.txt", "out.txt", "--frobnicate"},
        {"list.txt"},
        {"list.txt", "out.txt", "--growth-ratio", "nan"},
        {"--colmap-database", "list.txt", "--min-pair-matches", "many"},
        {"--colmap-database", "db.db", "--preset", "precise", "--grow", "on", "--verify", "off"},
    };
    for (const std::vector<std::string>& args : lines) {
        // A new directory for each command line, so a file left behind by one cannot show up in
        // the listing of the next.
        temp_dir dir;
        // The list exists, so a missing input cannot be the reason for the failure; the options
        // have to be.
        write_file(dir / "list.txt", "a.jpg\n");
        const run_result r = run_program(PELLANOR_MATCH_BIN, args, dir.path());
        EXPECT_EQ(r.status, 2) << args.back();
        // Errors belong on stderr. Stdout stays empty, so a script that reads it gets nothing it
        // could take for a result.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("pellanor-match: ", 0), 0u) << r.err;
        // The first line break has to be the last character, which means exactly one complete
        // line. An empty text would pass here, since size() - 1 wraps round to npos and find
        // returns npos too; the prefix check before it rules that case out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        // The directory must hold what was put there and nothing else, so an output, a log or a
        // database opened too early would be noticed.
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"list.txt"}) << args.back();
    }
    const run_result help = run_program(PELLANOR_MATCH_BIN, {"--help"}, "");
    // Asking for help is a success, with its text on stdout, in contrast to the usage errors with
    // status 2.
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: pellanor-match LIST OUT [options]", 0), 0u);
    const run_result version = run_program(PELLANOR_MATCH_BIN, {"--version"}, "");
    EXPECT_EQ(version.status, 0);
    // Just the program name is fixed, so a new version number does not break the test.
    EXPECT_EQ(version.out.rfind("pellanor-match ", 0), 0u);
}

// A preset supplies starting values and single options replace them, wherever they stand on the
// line. The parser therefore cannot simply apply its arguments from left to right: a later
// --preset would overwrite an earlier --min-group-size.
TEST(MatchOptions, PresetsSetTheStagesAndOptionsOverrideThemWhereverTheyStand) {
    const matcher_options own;  // the matcher's defaults, those of the precise preset
    // For the precise preset the expected numbers are read from own, so they follow the matcher if
    // its defaults change. For dense and balanced they are the literals 5 and 0.001.
    const struct {
        std::vector<std::string> options;
        const char* preset;
        int min_group_size;
        double payoff_lambda;
        // What the user typed and what the preset brought are treated differently. precise has
        // verification off, but --grow on switches it on; dense has growth on, but --verify off
        // switches it off without complaint. Only when both are typed, --grow on with --verify
        // off, is there a contradiction, and that is an error in the table of bad command lines.
        bool verify, grow;
    } cases[] = {
        {{}, "dense", 5, 0.001, true, true},
        {{"--preset", "dense"}, "dense", 5, 0.001, true, true},
        {{"--preset=balanced"}, "balanced", 5, 0.001, true, false},
        {{"--preset", "precise"}, "precise", own.min_group_size, own.payoff_lambda_affine, false, false},
        // An option before the preset wins as one after it does.
        {{"--min-group-size", "7", "--preset", "precise"}, "precise", 7, own.payoff_lambda_affine, false, false},
        {{"--preset", "precise", "--min-group-size", "7"}, "precise", 7, own.payoff_lambda_affine, false, false},
        {{"--payoff-lambda", "0.002", "--preset", "dense"}, "dense", 5, 0.002, true, true},
        // Growth asks for the verification; no verification, no growth.
        {{"--preset", "precise", "--grow", "on"}, "precise", own.min_group_size, own.payoff_lambda_affine, true, true},
        {{"--grow", "on", "--preset", "balanced"}, "balanced", 5, 0.001, true, true},
        {{"--preset", "dense", "--verify", "off"}, "dense", 5, 0.001, false, false},
        {{"--verify", "off"}, "dense", 5, 0.001, false, false},
        {{"--grow", "off"}, "dense", 5, 0.001, true, false},
        {{"--preset", "precise", "--verify", "on"}, "precise", own.min_group_size, own.payoff_lambda_affine, true,
         false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.options) line += " " + a;
        const parse_result r = parse_match_command_line(with_paths(c.options));
        // The options are printed with the message, since a failure here ends the test and the
        // cases after it are not tried.
        ASSERT_EQ(r.outcome, parse_outcome::run) << line << ": " << r.error;
        const match_settings& s = r.settings;
        EXPECT_EQ(s.preset, c.preset) << line;
        EXPECT_EQ(s.min_group_size, c.min_group_size) << line;
        EXPECT_EQ(s.payoff_lambda, c.payoff_lambda) << line;
        EXPECT_EQ(s.verify, c.verify) << line;
        EXPECT_EQ(s.grow, c.grow) << line;
        // The other matching settings are the same in every preset.
        EXPECT_EQ(s.max_groups, own.max_n_groups) << line;
        EXPECT_EQ(s.neighbours, own.neighbors) << line;
        EXPECT_EQ(s.quality, own.quality_thresh_affine) << line;
        EXPECT_EQ(s.min_average_payoff, own.avg_payoff_thresh) << line;
        EXPECT_EQ(s.max_iterations, own.dyn_max_iters) << line;
        // The settings keep the exponent, so it is turned into a tolerance before it is compared.
        // The comparison is exact: the matcher's default must be the very double that
        // std::pow(10.0, -13) gives.
        EXPECT_EQ(std::pow(10.0, -s.tolerance_exponent), own.dyn_toll) << line;
    }
}

// The counterpart of ReadsEveryOption for verification, growth and the database. It also shows how
// the database changes the meaning of the paths: there is no OUT, and LIST may be left out.
TEST(MatchOptions, ReadsEveryOptionOfTheStagesAndTheDatabase) {
    // Several values sit exactly on a limit that is still allowed: --min-pair-matches 8,
    // --rotation-spread 0, --growth-ratio 1 and --guided-refits 100. Their neighbours 7, 1.5 and
    // 101 are among the rejected cases. --guided off does not forbid the other guided options,
    // because these depend on --grow on.
    const parse_result r = parse_match_command_line(
        {"--colmap-database", "db.db", "--overwrite", "--robust-method", "accurate", "--model-epipolar-px", "1.5",
         "--model-transfer-px", "4", "--homography-ratio", "0.7", "--essential-ratio", "0.9", "--rotation-spread",
         "0", "--fit-confidence", "0.999", "--fit-iterations", "500", "--essential-rounds", "200",
         "--min-pair-matches", "8", "--growth-ratio", "1", "--growth-radius-px", "12.5", "--growth-scale-factor",
         "2", "--growth-orientation-deg", "45", "--growth-groups", "3", "--growth-both-ways", "off", "--focal", "900",
         "--cx", "300", "--cy", "200", "--guided", "off", "--guided-ratio", "0.75", "--guided-refit-ratio", "1",
         "--guided-refits", "100", "--max-false-alarms", "0.01", "--evidence-grid", "16"});
    ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
    const match_settings& s = r.settings;
    EXPECT_EQ(s.colmap_database, "db.db");
    // Without a path both stay empty, which is how later code can tell a run on the database alone
    // from one with a list.
    EXPECT_TRUE(s.list_path.empty());
    EXPECT_TRUE(s.out_path.empty());
    EXPECT_TRUE(s.overwrite);
    // A calibration serves the verification without the filter.
    EXPECT_TRUE(s.calibration_given);
    EXPECT_FALSE(s.filter);
    const growth_options& g = s.growth;
    EXPECT_EQ(g.robust_method, growth_options::accurate);
    EXPECT_EQ(g.max_epipolar_error, 1.5);
    EXPECT_EQ(g.max_transfer_error, 4);
    EXPECT_EQ(g.max_h_inlier_ratio, 0.7);
    EXPECT_EQ(g.max_e_f_inlier_ratio, 0.9);
    EXPECT_EQ(g.max_rotation_spread, 0);
    EXPECT_EQ(g.fit_confidence, 0.999);
    EXPECT_EQ(g.fit_max_iterations, 500);
    EXPECT_EQ(g.essential_rounds, 200);
    EXPECT_EQ(g.min_matches, 8);
    EXPECT_EQ(g.max_descriptor_ratio, 1);
    EXPECT_EQ(g.similarity_radius, 12.5);
    EXPECT_EQ(g.max_scale_factor, 2);
    // 45 degrees are stored as radians, 45 * pi / 180 = pi / 4, about 0.7854. The test and the
    // parser may round on different ways to that value, so a few units in the last place are
    // allowed.
    EXPECT_DOUBLE_EQ(g.max_orientation_diff, 3.14159265358979323846 / 4);
    EXPECT_EQ(g.similarity_groups, 3);
    EXPECT_FALSE(g.grow_both_ways);
    EXPECT_FALSE(g.guided);
    EXPECT_EQ(g.guided_ratio, 0.75);
    EXPECT_EQ(g.guided_refit_ratio, 1);
    EXPECT_EQ(g.guided_refits, 100);
    EXPECT_EQ(g.max_false_alarms, 0.01);
    EXPECT_EQ(g.evidence_grid, 16);
    // The stage must accept this set as well, so the limits of the parser and those of
    // growth_options agree on these values.
    EXPECT_EQ(g.check(), "");

    // 0 refits is a valid choice and leaves guided matching on; it must not be taken for --guided
    // off.
    const parse_result no_refit = parse_match_command_line(with_paths({"--guided=on", "--guided-refits", "0"}));
    ASSERT_EQ(no_refit.outcome, parse_outcome::run) << no_refit.error;
    EXPECT_TRUE(no_refit.settings.growth.guided);
    EXPECT_EQ(no_refit.settings.growth.guided_refits, 0);

    // The default orientation tolerance, given in degrees, is the stage's own value.
    const parse_result thirty = parse_match_command_line(with_paths({"--growth-orientation-deg", "30"}));
    // Exact on purpose, unlike the check of 45 degrees above. If the conversion of 30 degrees were
    // off by one bit, typing the default could count as a different setting.
    EXPECT_EQ(thirty.settings.growth.max_orientation_diff, growth_options().max_orientation_diff);

    // A list with the database: its key files are matched into it.
    const parse_result listed = parse_match_command_line({"list.txt", "--colmap-database", "db.db"});
    ASSERT_EQ(listed.outcome, parse_outcome::run) << listed.error;
    EXPECT_EQ(listed.settings.list_path, "list.txt");
    EXPECT_TRUE(listed.settings.out_path.empty());
}

// Changes the settings one after another and demands a fingerprint other than the default one. A
// setting left out of the fingerprint would make two runs with different results look alike, so a
// new setting of these stages needs a line here.
TEST(MatchOptions, EverySettingOfTheStagesIsInTheJournalFingerprint) {
    // The reference is the plain command line, so each value below must differ from its default;
    // an equal one would fail the test.
    const std::string base = settings_fingerprint(parse_match_command_line(with_paths({})).settings);
    // The second entry takes precise and sets by hand the four values in which it differs from
    // dense in the preset test, so the preset name itself has to count. Many values are close to
    // the default, 2999 for 3000 or 33M for 32M, so coarse rounding in the fingerprint would be
    // caught as well.
    const std::vector<std::vector<std::string>> changes = {
        {"--preset", "balanced"}, {"--preset", "precise", "--min-group-size", "5", "--payoff-lambda", "0.001",
                                   "--verify", "on", "--grow", "on"},
        {"--verify", "off"}, {"--grow", "off"}, {"--robust-method", "accurate"}, {"--model-epipolar-px", "2.5"},
        {"--model-transfer-px", "2.5"}, {"--homography-ratio", "0.75"}, {"--essential-ratio", "0.9"},
        {"--rotation-spread", "0.03"}, {"--fit-confidence", "0.999"}, {"--fit-iterations", "9999"},
        {"--essential-rounds", "999"}, {"--min-pair-matches", "16"}, {"--growth-ratio", "0.85"},
        {"--growth-radius-px", "20"}, {"--growth-scale-factor", "1.5"}, {"--growth-orientation-deg", "20"},
        {"--growth-groups", "1"}, {"--growth-both-ways", "off"}, {"--game-candidates", "2999"},
        {"--game-candidates", "0"}, {"--game-memory", "33M"}, {"--game-memory", "1"}, {"--guided", "off"},
        {"--guided-ratio", "0.79"}, {"--guided-refit-ratio", "0.71"}, {"--guided-refits", "2"},
        {"--guided-refits", "0"}, {"--max-false-alarms", "0.5"}, {"--evidence-grid", "11"},
    };
    for (const std::vector<std::string>& change : changes) {
        const parse_result r = parse_match_command_line(with_paths(change));
        // A rejected line would leave settings that prove nothing about the fingerprint, so the
        // outcome is settled first.
        ASSERT_EQ(r.outcome, parse_outcome::run) << change[0] << ": " << r.error;
        // The message uses the first two elements, so an entry needs at least an option and its
        // value; a switch without a value would read past the end.
        EXPECT_NE(settings_fingerprint(r.settings), base) << change[0] << " " << change[1];
    }
}
