/*
 * Turns the argument list into checked settings, and those settings into the matcher's options and
 * the text that identifies a run. Parsing goes in passes: a scan for help and version, a split
 * into positional arguments and option assignments, the option table's readers applied over the
 * default preset, then the rules that tie options together. The first problem met ends parsing
 * with a message. The set of options given is kept through the later passes, because many rules
 * ask whether an option was written, not what value it holds. Two helpers convert memory sizes
 * from text and back.
 */
#include "collection/match_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>

#include "collection/option_table.h"
#include "collection/presets.h"

const char* const match_tool_name = "pellanor-match";
// Goes into the journal's fingerprint with the name, so a journal begun under another version is
// refused.
const char* const match_tool_version = "1.2";

namespace {

// The settings in this result are plain defaults, so a caller must look at outcome first.
parse_result failure(const std::string& what) {
    parse_result r;
    r.outcome = parse_outcome::error;
    r.error = what;
    return r;
}

}  // namespace

parse_result parse_match_command_line(const std::vector<std::string>& args) {
    // --help and --version win over everything else on the line.
    for (const std::string& a : args) {
        // After "--" a file may be called "--help". Before it, the scan does not know values from
        // options, so "--log --help" prints the help.
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            parse_result r;
            r.outcome = parse_outcome::help;
            return r;
        }
        if (a == "--version") {
            parse_result r;
            r.outcome = parse_outcome::version;
            return r;
        }
    }

    std::vector<std::string> positional;
    // Holds names as the table spells them, which the lookups by literal name below depend on.
    std::set<std::string> given;
    // The preset first, then the other options in their order: an option
    // overrides the preset wherever it stands.
    std::vector<std::pair<const option_entry*, std::string>> assignments;
    bool options_end = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        // A lone "-" and an empty argument count as positional; the empty ones are refused further
        // down.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        const std::string::size_type eq = arg.find('=');
        // Splits at the first "=", so "--log=a=b" gives the value "a=b". An option with a single
        // dash is looked up whole.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        const option_entry* entry = find_option(name);
        if (!entry) return failure("unknown option " + name);
        if (!given.insert(entry->name).second) return failure(std::string(entry->name) + " given twice");
        if (entry->value) {
            if (!inline_value) {
                if (k + 1 >= args.size()) return failure(name + " needs a value");
                // The next argument is taken whatever it looks like, even with a leading dash, and
                // advancing k keeps it from being parsed a second time.
                value = args[++k];
            }
        } else if (inline_value) {
            return failure(name + " takes no value");
        }
        assignments.emplace_back(entry, value);
    }
    // Stable, so the other options keep their order. With "--verify off --preset dense" the preset
    // is read first and verification still ends up off.
    std::stable_partition(assignments.begin(), assignments.end(),
                          [](const std::pair<const option_entry*, std::string>& a) {
                              return std::string(a.first->name) == "--preset";
                          });
    match_settings s;
    apply_preset(default_preset_name, s);
    for (const auto& a : assignments) {
        const option_entry& entry = *a.first;
        // The reader stores the value in s and returns the reason for a refusal, or an empty
        // string.
        const std::string why = entry.read(a.second, s);
        if (!why.empty())
            return failure(std::string(entry.name) + (entry.value ? " " + a.second : std::string()) + ": " + why);
    }

    if (!s.colmap_database.empty()) {
        if (positional.size() > 1)
            return failure("unexpected argument " + positional[1] +
                           " (with --colmap-database: LIST, whose key files are matched into the database, or "
                           "nothing, to match the database's own keypoints)");
        if (positional.size() == 1) s.list_path = positional[0];
        // An empty list_path tells run_match to take the images from the database, so an empty
        // argument must not pass for an absent one.
        if (positional.size() == 1 && s.list_path.empty()) return failure("LIST must not be empty");
        if (s.list_path == s.colmap_database) return failure("LIST names the database given to --colmap-database");
        if (!s.log_path.empty() && s.log_path == s.colmap_database)
            return failure("--log names the database: choose another log file");
    } else {
        if (positional.size() != 2) {
            if (positional.size() > 2)
                return failure("unexpected argument " + positional[2] + " (expected LIST OUT)");
            return failure(positional.empty() ? "expected LIST OUT: the image list and the match file to write"
                                              : "expected OUT after LIST: the match file to write");
        }
        s.list_path = positional[0];
        s.out_path = positional[1];
        if (s.list_path.empty() || s.out_path.empty()) return failure("LIST and OUT must not be empty");
        // Paths are compared as text here, so "a" and "./a" differ; run_match later checks its
        // outputs against its inputs by file identity.
        if (s.out_path == s.list_path) return failure("OUT names LIST: the match file would replace the image list");
        if (!s.log_path.empty() && s.log_path == s.out_path) return failure("--log names OUT: choose another log file");
        if (given.count("--overwrite")) return failure("--overwrite applies with --colmap-database only");
    }

    // Growth follows the pair's geometry: asking for it asks for verification,
    // and turning verification off turns growth off, unless both are given.
    if (given.count("--grow") && s.grow && !given.count("--verify")) s.verify = true;
    // With the dense preset, "--verify off" alone would leave grow on from the preset and fail at
    // the next test. If --grow on was also given, that contradiction is reported instead.
    if (given.count("--verify") && !s.verify && !given.count("--grow")) s.grow = false;
    if (s.grow && !s.verify) return failure("--grow on needs --verify on: growth follows the pair's geometry");
    // Runs once verify and grow are settled. Just the options given are checked, since a preset
    // may hold values for a stage that is off.
    for (const option_entry& o : option_table()) {
        if (!given.count(o.name)) continue;
        if (o.stage == option_stage::verify && !s.verify)
            return failure(std::string(o.name) + " applies with --verify on only (the balanced and dense presets)");
        if (o.stage == option_stage::grow && !s.grow)
            return failure(std::string(o.name) + " applies with --grow on only (the dense preset)");
    }

    // Each count is 0 or 1, so the sum is how many of the three were given; 1 or 2 is refused.
    const int calibration = static_cast<int>(given.count("--focal") + given.count("--cx") + given.count("--cy"));
    if (calibration != 0 && calibration != 3)
        return failure("--focal, --cx and --cy go together (or none: calibration from each image)");
    s.calibration_given = calibration == 3;
    if (!s.filter && !s.verify) {
        for (const char* o : {"--focal", "--cx", "--cy"})
            if (given.count(o)) return failure(std::string(o) + " applies with --filter or --verify on only");
    }
    if (!s.filter && given.count("--max-epipolar-distance"))
        return failure("--max-epipolar-distance applies with --filter only");
    // Either one may still be combined with --retrieve: run_match then matches the union of both
    // pair lists.
    if (given.count("--pairs") && given.count("--sequential"))
        return failure("--pairs and --sequential exclude each other");
    for (const char* o :
         {"--vocabulary", "--vocabulary-branching", "--vocabulary-depth", "--retrieval-score", "--retrieve-only"})
        if (given.count(o) && !given.count("--retrieve")) return failure(std::string(o) + " applies with --retrieve only");
    // A typed 10 or 6 looks just like the default, so whether the option was given is recorded
    // separately.
    s.vocabulary_branching_given = given.count("--vocabulary-branching") != 0;
    s.vocabulary_depth_given = given.count("--vocabulary-depth") != 0;
    if (s.retrieve_only && !s.colmap_database.empty())
        return failure("--retrieve-only writes the chosen pairs to OUT: it takes no --colmap-database");
    if (!s.vocabulary_path.empty()) {
        // Paths not in use are empty and cannot equal the vocabulary's, which is not empty here.
        for (const std::string* other : {&s.list_path, &s.out_path, &s.log_path, &s.pairs_path, &s.colmap_database})
            if (*other == s.vocabulary_path)
                return failure("--vocabulary " + s.vocabulary_path + ": names another file of the run");
    }
    // Each option was checked on its own; this catches what the stage itself refuses.
    const std::string growth_problem = s.growth.check();
    // Drops the first word of the stage's message. Without a space, npos + 1 wraps to 0 and the
    // whole message is kept.
    if (!growth_problem.empty()) return failure(growth_problem.substr(growth_problem.find(' ') + 1));

    parse_result r;
    r.outcome = parse_outcome::run;
    r.settings = s;
    return r;
}

matcher_options to_matcher_options(const match_settings& s) {
    matcher_options o;
    o.method = matcher_options::AGT;
    if (s.filter) {
        o.filter = matcher_options::StratifiedEpipolarFilter;
        o.filter_max_epi_dist = s.max_epipolar_distance;
    }
    o.max_n_groups = s.max_groups;
    o.min_group_size = s.min_group_size;
    o.neighbors = s.neighbours;
    o.quality_thresh_affine = s.quality;
    o.payoff_lambda_affine = s.payoff_lambda;
    o.avg_payoff_thresh = s.min_average_payoff;
    o.dyn_max_iters = s.max_iterations;
    // An exponent of 13 gives a tolerance of 1e-13.
    o.dyn_toll = std::pow(10.0, -static_cast<double>(s.tolerance_exponent));
    // The two game limits are set after this call, so the user's values replace whatever it
    // returns for them.
    o = product_matcher_options(o);
    o.max_game_candidates = static_cast<std::size_t>(s.max_game_candidates);
    o.max_game_bytes = s.max_game_memory;
    return o;
}

// The journal compares this text, so changing a word, its order or a number's format makes
// journals already on disk unusable. Threads, --max-memory and file paths are absent, which lets a
// run resume with more memory to match the pairs refused before.
std::string settings_fingerprint(const match_settings& s) {
    std::ostringstream ss;
    ss << "max-groups=" << s.max_groups << " min-group-size=" << s.min_group_size << " neighbours=" << s.neighbours
       << " quality=" << number_text(s.quality) << " payoff-lambda=" << number_text(s.payoff_lambda)
       << " min-average-payoff=" << number_text(s.min_average_payoff) << " max-iterations=" << s.max_iterations
       << " tolerance-exponent=" << s.tolerance_exponent << " game-candidates=" << s.max_game_candidates
       << " game-memory=" << s.max_game_memory
       << " filter=" << (s.filter ? "yes" : "no");
    // Written for the filter only; make_fingerprint also puts each image's calibration in that
    // image's line, whether the filter is on or not.
    if (s.filter) {
        ss << " max-epipolar-distance=" << number_text(s.max_epipolar_distance);
        if (s.calibration_given)
            ss << " focal=" << number_text(s.focal) << " cx=" << number_text(s.cx) << " cy=" << number_text(s.cy);
        else
            ss << " calibration=per-image";
    }
    const growth_options& g = s.growth;
    ss << " preset=" << s.preset << " verify=" << (s.verify ? "yes" : "no") << " grow=" << (s.grow ? "yes" : "no")
       << " robust-method=" << robust_method_name(g.robust_method)
       << " model-epipolar-px=" << number_text(g.max_epipolar_error)
       << " model-transfer-px=" << number_text(g.max_transfer_error)
       << " homography-ratio=" << number_text(g.max_h_inlier_ratio)
       << " essential-ratio=" << number_text(g.max_e_f_inlier_ratio)
       << " rotation-spread=" << number_text(g.max_rotation_spread)
       << " fit-confidence=" << number_text(g.fit_confidence) << " fit-iterations=" << g.fit_max_iterations
       << " essential-rounds=" << g.essential_rounds << " min-pair-matches=" << g.min_matches
       << " max-false-alarms=" << number_text(g.max_false_alarms) << " evidence-grid=" << g.evidence_grid
       << " growth-ratio=" << number_text(g.max_descriptor_ratio)
       << " growth-radius-px=" << number_text(g.similarity_radius)
       << " growth-scale-factor=" << number_text(g.max_scale_factor)
       << " growth-orientation=" << number_text(g.max_orientation_diff) << " growth-groups=" << g.similarity_groups
       << " growth-both-ways=" << (g.grow_both_ways ? "on" : "off") << " guided=" << (g.guided ? "on" : "off")
       << " guided-ratio=" << number_text(g.guided_ratio) << " guided-refit-ratio=" << number_text(g.guided_refit_ratio)
       << " guided-refits=" << g.guided_refits;
    ss << " seed=" << s.seed;
    return ss.str();
}

// Leaves bytes untouched on failure. "1.5GiB" splits into 1.5 and "GiB"; G is at index 2, so the
// scale is 1024^3 and the result 1610612736.
bool parse_memory_size(const std::string& text, std::size_t& bytes) {
    std::size_t digits = 0;
    // Signs and exponents are not taken: "-1" has no digits, and "1e6" leaves the unit "e6", which
    // is refused.
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    if (digits == 0) return false;
    double value = 0;
    bool finite = false;
    if (!decimal_number(text.substr(0, digits), value, finite) || !finite) return false;

    std::string unit = text.substr(digits);
    double scale = 1;
    if (!unit.empty()) {
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
        const std::string rest = unit.substr(1);
        const char* const units = "KMGT";
        // strchr also matches the terminating zero of its string, so a zero character has to be
        // kept out.
        const char* at = u ? std::strchr(units, u) : nullptr;
        if (at) {
            scale = std::pow(1024.0, static_cast<double>(at - units + 1));
            // The first letter may have either case but the rest is exact: "1gB" passes, "1gb"
            // does not.
            if (!(rest.empty() || rest == "B" || rest == "iB")) return false;
        } else if (!(u == 'B' && rest.empty())) {
            return false;
        }
    }
    const double total = std::floor(value * scale);
    // "0.5" floors to 0 and is refused, while "0.5K" gives 512. The upper bound keeps the
    // conversion from double within range, and catches an infinite product too.
    if (!(total >= 1) || total >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) return false;
    bytes = static_cast<std::size_t>(total);
    return true;
}

std::string format_memory_size(std::size_t bytes) {
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double v = static_cast<double>(bytes);
    // Starts before the first unit because the first division already makes KiB. The loop stops at
    // TiB, so larger sizes just get a larger number.
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // Keeps about three significant digits: 1536 bytes give "1.50 KiB", 15360 give "15.0 KiB" and
    // 153600 give "150 KiB".
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}
