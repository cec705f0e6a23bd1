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

#include "collection/memory_budget.h"
#include "collection/presets.h"
#include "collection/system_resources.h"

const char* const match_tool_name = "pellanor-match";
const char* const match_tool_version = "1.1";

namespace {

// Full-string conversions: no leading blanks, nothing left over.
bool to_long_long(const std::string& text, long long& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end == text.c_str() + text.size();
}

bool to_double(const std::string& text, double& value, bool& finite) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    // Decimal only, as whole-number options and key files take numbers:
    // strtod would read "0x10" as 16.
    if (text.find_first_of("xX") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    finite = std::isfinite(value) && errno != ERANGE;
    return true;
}

bool looks_like_number(const std::string& text) {
    double v;
    bool finite;
    return to_double(text, v, finite);
}

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The stage an option belongs to: it may be given only when that stage runs.
enum class option_stage { any, verify, grow };

typedef std::function<std::string(const std::string&, match_settings&)> option_reader;

// One option of the table: how it reads its value into the settings. A
// reader returns "" or why the value is wrong.
struct option_entry {
    const char* name;
    bool takes_value;
    option_reader read;
    option_stage stage = option_stage::any;
};

template <typename T>
using field_of = std::function<T&(match_settings&)>;

template <typename T>
field_of<T> growth_field(T growth_options::*field) {
    return [field](match_settings& s) -> T& { return s.growth.*field; };
}

option_reader integer(field_of<int> field, long long lo, long long hi) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        long long x = 0;
        if (!to_long_long(v, x)) {
            const bool digits = v.find_first_not_of("0123456789", v[0] == '-' ? 1 : 0) == std::string::npos &&
                                v.size() > (v[0] == '-' ? 1u : 0u);
            if (digits) return "must be from " + std::to_string(lo) + " to " + std::to_string(hi);
            if (looks_like_number(v)) return "must be a whole number from " + std::to_string(lo) + " to " +
                                             std::to_string(hi);
            return "not a number";
        }
        if (x < lo || x > hi) return "must be from " + std::to_string(lo) + " to " + std::to_string(hi);
        field(s) = static_cast<int>(x);
        return "";
    };
}

option_reader integer(int match_settings::*field, long long lo, long long hi) {
    return integer([field](match_settings& s) -> int& { return s.*field; }, lo, hi);
}

enum class bound { closed, open, none };

// A finite real in the range [lo or (lo, hi] or hi) as the bounds say.
// `scale` converts the value as given to the one stored (degrees to radians).
option_reader real(field_of<double> field, double lo, bound lo_kind, double hi, bound hi_kind, const char* range_text,
                   double scale = 1.0) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        double x = 0;
        bool finite = false;
        if (!to_double(v, x, finite)) return "not a number";
        if (!finite) return "must be a finite number";
        const bool low_ok = lo_kind == bound::none || (lo_kind == bound::closed ? x >= lo : x > lo);
        const bool high_ok = hi_kind == bound::none || (hi_kind == bound::closed ? x <= hi : x < hi);
        if (!low_ok || !high_ok) return std::string("must be ") + range_text;
        field(s) = x * scale;
        return "";
    };
}

option_reader real(double match_settings::*field, double lo, bound lo_kind, double hi, bound hi_kind,
                   const char* range_text) {
    return real([field](match_settings& s) -> double& { return s.*field; }, lo, lo_kind, hi, hi_kind, range_text);
}

option_reader on_off(field_of<bool> field) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        if (v != "on" && v != "off") return "must be on or off";
        field(s) = v == "on";
        return "";
    };
}

option_reader on_off(bool match_settings::*field) {
    return on_off([field](match_settings& s) -> bool& { return s.*field; });
}

option_reader flag(bool match_settings::*field) {
    return [field](const std::string&, match_settings& s) {
        s.*field = true;
        return std::string();
    };
}

std::string read_preset(const std::string& v, match_settings& s) {
    if (!apply_preset(v, s)) return "must be " + preset_names_text();
    return "";
}

std::string read_robust_method(const std::string& v, match_settings& s) {
    if (v == "magsac")
        s.growth.robust_method = growth_options::magsac;
    else if (v == "accurate")
        s.growth.robust_method = growth_options::accurate;
    else
        return "must be magsac or accurate";
    return "";
}

const char* robust_method_name(growth_options::robust_method_t m) {
    return m == growth_options::accurate ? "accurate" : "magsac";
}

const double degree = 3.14159265358979323846 / 180.0;

std::string read_seed(const std::string& v, match_settings& s) {
    if (v.empty() || v.size() > 20) return "must be a whole number from 0 to 18446744073709551615";
    unsigned long long x = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return "must be a whole number from 0 to 18446744073709551615";
        const unsigned d = static_cast<unsigned>(c - '0');
        if (x > (std::numeric_limits<unsigned long long>::max() - d) / 10)
            return "must be a whole number from 0 to 18446744073709551615";
        x = x * 10 + d;
    }
    s.seed = x;
    return "";
}

std::string read_path(std::string match_settings::*field, const std::string& v, match_settings& s) {
    if (v.empty()) return "needs a file name";
    s.*field = v;
    return "";
}

const std::vector<option_entry>& option_table() {
    static const std::vector<option_entry> table = {
        {"--max-groups", true, integer(&match_settings::max_groups, 1, INT_MAX)},
        {"--min-group-size", true, integer(&match_settings::min_group_size, 3, INT_MAX)},
        {"--neighbours", true, integer(&match_settings::neighbours, 1, INT_MAX)},
        {"--quality", true,
         real(&match_settings::quality, 0, bound::closed, 1, bound::open, "at least 0 and below 1")},
        {"--payoff-lambda", true,
         real(&match_settings::payoff_lambda, 0, bound::closed, 0, bound::none, "at least 0")},
        {"--min-average-payoff", true,
         real(&match_settings::min_average_payoff, 0, bound::closed, 1, bound::closed, "from 0 to 1")},
        {"--max-iterations", true, integer(&match_settings::max_iterations, 1, INT_MAX)},
        {"--tolerance-exponent", true, integer(&match_settings::tolerance_exponent, 0, 300)},
        {"--game-candidates", true, integer(&match_settings::max_game_candidates, 0, INT_MAX)},
        {"--game-memory", true,
         [](const std::string& v, match_settings& s) -> std::string {
             if (!parse_memory_size(v, s.max_game_memory))
                 return "expected a size such as 16M or 1G (K, M, G, T: powers of 1024), at least 1 byte";
             return "";
         }},
        {"--filter", false, flag(&match_settings::filter)},
        {"--focal", true, real(&match_settings::focal, 0, bound::open, 0, bound::none, "above 0")},
        {"--cx", true, real(&match_settings::cx, 0, bound::none, 0, bound::none, "")},
        {"--cy", true, real(&match_settings::cy, 0, bound::none, 0, bound::none, "")},
        {"--max-epipolar-distance", true,
         real(&match_settings::max_epipolar_distance, 0, bound::open, 0, bound::none, "above 0")},
        {"--seed", true, read_seed},
        {"--threads", true, integer(&match_settings::threads, 1, 1024)},
        {"--pairs", true,
         [](const std::string& v, match_settings& s) { return read_path(&match_settings::pairs_path, v, s); }},
        {"--sequential", true, integer(&match_settings::sequential, 1, INT_MAX)},
        {"--max-memory", true,
         [](const std::string& v, match_settings& s) -> std::string {
             if (!parse_memory_size(v, s.max_memory))
                 return "expected a size such as 512M or 4G (K, M, G, T: powers of 1024), at least 1 byte";
             return "";
         }},
        {"--log", true,
         [](const std::string& v, match_settings& s) { return read_path(&match_settings::log_path, v, s); }},
        {"--verbose", false, flag(&match_settings::verbose)},

        {"--preset", true, read_preset},
        {"--verify", true, on_off(&match_settings::verify)},
        {"--grow", true, on_off(&match_settings::grow)},

        {"--robust-method", true, read_robust_method, option_stage::verify},
        {"--model-epipolar-px", true,
         real(growth_field(&growth_options::max_epipolar_error), 0, bound::open, 0, bound::none, "above 0"),
         option_stage::verify},
        {"--model-transfer-px", true,
         real(growth_field(&growth_options::max_transfer_error), 0, bound::open, 0, bound::none, "above 0"),
         option_stage::verify},
        {"--homography-ratio", true,
         real(growth_field(&growth_options::max_h_inlier_ratio), 0, bound::open, 1, bound::closed,
              "above 0 and at most 1"),
         option_stage::verify},
        {"--essential-ratio", true,
         real(growth_field(&growth_options::max_e_f_inlier_ratio), 0, bound::open, 1, bound::closed,
              "above 0 and at most 1"),
         option_stage::verify},
        {"--rotation-spread", true,
         real(growth_field(&growth_options::max_rotation_spread), 0, bound::closed, 1, bound::open,
              "at least 0 and below 1"),
         option_stage::verify},
        {"--fit-confidence", true,
         real(growth_field(&growth_options::fit_confidence), 0, bound::open, 1, bound::open, "above 0 and below 1"),
         option_stage::verify},
        {"--fit-iterations", true, integer(growth_field(&growth_options::fit_max_iterations), 1, INT_MAX),
         option_stage::verify},
        {"--essential-rounds", true, integer(growth_field(&growth_options::essential_rounds), 1, INT_MAX),
         option_stage::verify},
        {"--min-pair-matches", true, integer(growth_field(&growth_options::min_matches), 8, INT_MAX),
         option_stage::verify},

        {"--growth-ratio", true,
         real(growth_field(&growth_options::max_descriptor_ratio), 0, bound::open, 1, bound::closed,
              "above 0 and at most 1"),
         option_stage::grow},
        {"--growth-radius-px", true,
         real(growth_field(&growth_options::similarity_radius), 0, bound::open, 0, bound::none, "above 0"),
         option_stage::grow},
        {"--growth-scale-factor", true,
         real(growth_field(&growth_options::max_scale_factor), 1, bound::open, 0, bound::none, "above 1"),
         option_stage::grow},
        {"--growth-orientation-deg", true,
         real(growth_field(&growth_options::max_orientation_diff), 0, bound::open, 180, bound::closed,
              "above 0 and at most 180", degree),
         option_stage::grow},
        {"--growth-groups", true, integer(growth_field(&growth_options::similarity_groups), 1, INT_MAX),
         option_stage::grow},
        {"--growth-both-ways", true, on_off(growth_field(&growth_options::grow_both_ways)), option_stage::grow},
        {"--guided", true, on_off(growth_field(&growth_options::guided)), option_stage::grow},
        {"--guided-ratio", true,
         real(growth_field(&growth_options::guided_ratio), 0, bound::open, 1, bound::closed, "above 0 and at most 1"),
         option_stage::grow},
        {"--guided-refit-ratio", true,
         real(growth_field(&growth_options::guided_refit_ratio), 0, bound::open, 1, bound::closed,
              "above 0 and at most 1"),
         option_stage::grow},
        {"--guided-refits", true, integer(growth_field(&growth_options::guided_refits), 0, 100), option_stage::grow},

        {"--colmap-database", true,
         [](const std::string& v, match_settings& s) { return read_path(&match_settings::colmap_database, v, s); }},
        {"--overwrite", false, flag(&match_settings::overwrite)},
    };
    return table;
}

const option_entry* find_option(const std::string& name) {
    // The American spelling is accepted too.
    const std::string canonical = name == "--neighbors" ? "--neighbours" : name;
    for (const option_entry& o : option_table())
        if (canonical == o.name) return &o;
    return nullptr;
}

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
    std::set<std::string> given;
    // The preset first, then the other options in their order: an option
    // overrides the preset wherever it stands.
    std::vector<std::pair<const option_entry*, std::string>> assignments;
    bool options_end = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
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
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        const option_entry* entry = find_option(name);
        if (!entry) return failure("unknown option " + name);
        if (!given.insert(entry->name).second) return failure(std::string(entry->name) + " given twice");
        if (entry->takes_value) {
            if (!inline_value) {
                if (k + 1 >= args.size()) return failure(name + " needs a value");
                value = args[++k];
            }
        } else if (inline_value) {
            return failure(name + " takes no value");
        }
        assignments.emplace_back(entry, value);
    }
    std::stable_partition(assignments.begin(), assignments.end(),
                          [](const std::pair<const option_entry*, std::string>& a) {
                              return std::string(a.first->name) == "--preset";
                          });
    match_settings s;
    apply_preset(default_preset_name, s);
    for (const auto& a : assignments) {
        const option_entry& entry = *a.first;
        const std::string why = entry.read(a.second, s);
        if (!why.empty())
            return failure(std::string(entry.name) + (entry.takes_value ? " " + a.second : std::string()) + ": " + why);
    }

    if (!s.colmap_database.empty()) {
        if (positional.size() > 1)
            return failure("unexpected argument " + positional[1] +
                           " (with --colmap-database: LIST, whose key files are matched into the database, or "
                           "nothing, to match the database's own keypoints)");
        if (positional.size() == 1) s.list_path = positional[0];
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
        if (s.out_path == s.list_path) return failure("OUT names LIST: the match file would replace the image list");
        if (!s.log_path.empty() && s.log_path == s.out_path) return failure("--log names OUT: choose another log file");
        if (given.count("--overwrite")) return failure("--overwrite applies with --colmap-database only");
    }

    // Growth follows the pair's geometry: asking for it asks for verification,
    // and turning verification off turns growth off, unless both are given.
    if (given.count("--grow") && s.grow && !given.count("--verify")) s.verify = true;
    if (given.count("--verify") && !s.verify && !given.count("--grow")) s.grow = false;
    if (s.grow && !s.verify) return failure("--grow on needs --verify on: growth follows the pair's geometry");
    for (const option_entry& o : option_table()) {
        if (!given.count(o.name)) continue;
        if (o.stage == option_stage::verify && !s.verify)
            return failure(std::string(o.name) + " applies with --verify on only (the balanced and dense presets)");
        if (o.stage == option_stage::grow && !s.grow)
            return failure(std::string(o.name) + " applies with --grow on only (the dense preset)");
    }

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
    if (given.count("--pairs") && given.count("--sequential"))
        return failure("--pairs and --sequential exclude each other");
    // Each option was checked on its own; this catches what the stage itself refuses.
    const std::string growth_problem = s.growth.check();
    if (!growth_problem.empty()) return failure(growth_problem.substr(growth_problem.find(' ') + 1));

    parse_result r;
    r.outcome = parse_outcome::run;
    r.settings = s;
    return r;
}

void print_match_help(std::ostream& os) {
    const match_settings d;  // the defaults: the dense preset
    const growth_options& g = d.growth;
    os << "Usage: " << match_tool_name << " LIST OUT [options]\n"
       << "       " << match_tool_name << " --colmap-database DB [LIST] [options]\n"
       << "\n"
       << "Matches the keypoints of the images in LIST (their \".key\" files) pair by pair and\n"
       << "writes the matches to OUT in the match-file layout of pellanor, pairs in order. A run\n"
       << "keeps a journal OUT.journal: run a killed run's command again and it resumes.\n"
       << "With --colmap-database the matches and verified geometries go into a COLMAP database,\n"
       << "from its own images and keypoints, or from the key files of LIST (named as the\n"
       << "database names them); the journal is DB.pellanor-journal.\n"
       << "\n"
       << "Presets (options given beside --preset override it, wherever they stand):\n"
       << "  --preset NAME              " << preset_names_text() << "; default " << default_preset_name << "\n";
    for (const match_preset& p : match_presets())
        os << "                               " << p.name << ": " << std::string(9 - std::strlen(p.name), ' ')
           << p.summary << "\n";
    os << "  --verify on|off            fit the pair's geometry to its groups, keep the matches it\n"
       << "                             explains, drop pairs it cannot explain; default on\n"
       << "                             (off in precise)\n"
       << "  --grow on|off              add matches for the keypoints left that agree with the\n"
       << "                             geometry and with the nearest groups; default on (dense)\n"
       << "\n"
       << "Matching (the defaults are the demo settings; precise changes two):\n"
       << "  --max-groups N             most match groups per pair (at least 1); default 20\n"
       << "  --min-group-size N         smallest group kept (at least 3); default 5 (precise 10)\n"
       << "  --neighbours N             nearest descriptor neighbours tried per keypoint (at\n"
       << "                             least 1; also --neighbors); default 5\n"
       << "  --quality Q                share of the group's best a candidate needs to join it\n"
       << "                             (0 <= Q < 1); default 0.7\n"
       << "  --payoff-lambda L          payoff decay per square pixel of transfer error (L >= 0);\n"
       << "                             default 0.001 (precise 0.01)\n"
       << "  --min-average-payoff P     extraction stops below this average payoff (0 to 1);\n"
       << "                             default 0.6\n"
       << "  --max-iterations N         step limit of the game dynamics (at least 1); default 5000\n"
       << "  --tolerance-exponent E     the dynamics stop at a Nash error below 10^-E (0 to 300);\n"
       << "                             default 13\n"
       << "  --game-candidates N        a pair with more candidates plays its game on N of them,\n"
       << "                             the most distinctive spread over the image (0: all);\n"
       << "                             default " << match_settings().max_game_candidates << "\n"
       << "  --game-memory SIZE         payoffs a pair's game holds at most; a game that would\n"
       << "                             need more plays on fewer candidates; default "
       << format_memory_size(match_settings().max_game_memory) << "\n"
       << "\n"
       << "Pair geometry and verification (with --verify on):\n"
       << "  --robust-method M          magsac (MAGSAC++) or accurate (graph-cut local\n"
       << "                             optimisation) for F and H; default " << robust_method_name(g.robust_method)
       << "\n"
       << "  --model-epipolar-px D      a match agrees with F or E within D pixels of symmetric\n"
       << "                             epipolar distance (D > 0); default " << g.max_epipolar_error << "\n"
       << "  --model-transfer-px D      and with H within D pixels of transfer error (D > 0);\n"
       << "                             default " << g.max_transfer_error << "\n"
       << "  --homography-ratio R       a plane or a pure rotation when H keeps more than R of\n"
       << "                             F's inliers (F's are kept; growth follows H when its pass\n"
       << "                             finds more than R of F's) (0 < R <= 1); default "
       << g.max_h_inlier_ratio << "\n"
       << "  --essential-ratio R        with a known calibration, E instead of F when it keeps\n"
       << "                             more than R of F's inliers (0 < R <= 1); default " << g.max_e_f_inlier_ratio
       << "\n"
       << "  --rotation-spread S        H is a pure rotation when its calibrated singular values\n"
       << "                             lie within S of each other (0 <= S < 1); default "
       << g.max_rotation_spread << "\n"
       << "  --fit-confidence C         confidence of the robust fits (0 < C < 1); default " << g.fit_confidence
       << "\n"
       << "  --fit-iterations N         most rounds of the robust fits of F and H (at least 1);\n"
       << "                             default " << g.fit_max_iterations << "\n"
       << "  --essential-rounds N       five-point rounds of the fit of E (at least 1); default "
       << g.essential_rounds << "\n"
       << "  --min-pair-matches N       a pair with fewer matches that agree with its model gets\n"
       << "                             none (at least 8); default " << g.min_matches << "\n"
       << "\n"
       << "Growth (with --grow on):\n"
       << "  --guided on|off            match every keypoint left over the whole image under the\n"
       << "                             pair's model (the epipolar band of F or E, the transfer\n"
       << "                             disc of H), beside growth along the groups; default "
       << (g.guided ? "on" : "off") << "\n"
       << "  --guided-ratio R           ratio test among the keypoints the model allows\n"
       << "                             (0 < R <= 1); default " << g.guided_ratio << "\n"
       << "  --guided-refits N          refits of the model on the matches so far before the\n"
       << "                             last pass (0 to 100); default " << g.guided_refits << "\n"
       << "  --guided-refit-ratio R     the stricter ratio test of the matches a refit is made\n"
       << "                             from (0 < R <= 1); default " << g.guided_refit_ratio << "\n"
       << "  --growth-ratio R           ratio test of a candidate's two nearest descriptors\n"
       << "                             (0 < R <= 1); default " << g.max_descriptor_ratio << "\n"
       << "  --growth-radius-px D       a nearby group's similarity must carry the keypoint within\n"
       << "                             D pixels of its candidate (D > 0); default " << g.similarity_radius << "\n"
       << "  --growth-scale-factor F    and its scale within a factor F (F > 1); default "
       << g.max_scale_factor << "\n"
       << "                             (half an octave)\n"
       << "  --growth-orientation-deg A and its orientation within A degrees (0 < A <= 180);\n"
       << "                             default " << g.max_orientation_diff / degree << "\n"
       << "  --growth-groups N          nearest groups that may vouch for a keypoint (at least 1);\n"
       << "                             default " << g.similarity_groups << "\n"
       << "  --growth-both-ways on|off  propose from the keypoints of both images; default "
       << (g.grow_both_ways ? "on" : "off") << "\n"
       << "\n"
       << "Epipolar filter:\n"
       << "  --filter                   keep only the matches consistent with one essential\n"
       << "                             matrix; default off\n"
       << "  --focal F --cx CX --cy CY  calibration of every image, in pixels (F > 0); default per\n"
       << "                             image: from the database's camera, else F = 1.2 x the\n"
       << "                             longer side, (CX, CY) the centre, of the image file, or of\n"
       << "                             the keypoints' extent without one. Verification uses a\n"
       << "                             calibration given here or a database camera's known focal\n"
       << "                             length (E); otherwise it fits F and H\n"
       << "  --max-epipolar-distance D  largest epipolar distance kept, in pixels (D > 0); default 3\n"
       << "\n"
       << "COLMAP database:\n"
       << "  --colmap-database DB       read images, keypoints and cameras from DB (without LIST)\n"
       << "                             and write matches and two-view geometries into it\n"
       << "  --overwrite                replace the matches DB holds; without it a database with\n"
       << "                             matches is refused before matching\n"
       << "\n"
       << "Pairs (default: every pair):\n"
       << "  --pairs FILE               the pairs of FILE: one \"name_i name_j\" per line, names as\n"
       << "                             in LIST, either order; blank lines and # comments skipped\n"
       << "  --sequential K             each image with the next K in list order (K >= 1)\n"
       << "\n"
       << "Run:\n"
       << "  --seed S                   seed of the pairs' random streams (0 to 2^64-1); default 1\n"
       << "  --threads N                matching threads (1 to 1024); default every core (here "
       << available_cores() << ")\n"
       << "  --max-memory SIZE          memory of the run: each pair reserves what it may hold\n"
       << "                             before it starts, e.g. 512M, 4G;\n"
       << "                             default " << default_memory_budget_text() << "\n"
       << "  --log FILE                 the matcher's lines of every pair, pair by pair\n"
       << "  --verbose                  a line \"[i,j] N matches in G groups\" per pair on standard\n"
       << "                             output, with the verification's verdict\n"
       << "  --help                     this text\n"
       << "  --version                  the version\n"
       << "\n"
       << "Exit status: 0 done, 1 bad input or a file that cannot be written, 2 bad command line,\n"
       << "3 done but pairs the memory budget refused are not matched, 130 interrupted (in both\n"
       << "the journal is kept).\n";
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
    o.dyn_toll = std::pow(10.0, -static_cast<double>(s.tolerance_exponent));
    o = product_matcher_options(o);
    o.max_game_candidates = static_cast<std::size_t>(s.max_game_candidates);
    o.max_game_bytes = s.max_game_memory;
    return o;
}

std::string settings_fingerprint(const match_settings& s) {
    std::ostringstream ss;
    ss << "max-groups=" << s.max_groups << " min-group-size=" << s.min_group_size << " neighbours=" << s.neighbours
       << " quality=" << number_text(s.quality) << " payoff-lambda=" << number_text(s.payoff_lambda)
       << " min-average-payoff=" << number_text(s.min_average_payoff) << " max-iterations=" << s.max_iterations
       << " tolerance-exponent=" << s.tolerance_exponent << " game-candidates=" << s.max_game_candidates
       << " game-memory=" << s.max_game_memory
       << " filter=" << (s.filter ? "yes" : "no");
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

bool parse_memory_size(const std::string& text, std::size_t& bytes) {
    std::size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    if (digits == 0) return false;
    double value = 0;
    bool finite = false;
    if (!to_double(text.substr(0, digits), value, finite) || !finite) return false;

    std::string unit = text.substr(digits);
    double scale = 1;
    if (!unit.empty()) {
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
        const std::string rest = unit.substr(1);
        const char* const units = "KMGT";
        const char* at = u ? std::strchr(units, u) : nullptr;
        if (at) {
            scale = std::pow(1024.0, static_cast<double>(at - units + 1));
            if (!(rest.empty() || rest == "B" || rest == "iB")) return false;
        } else if (!(u == 'B' && rest.empty())) {
            return false;
        }
    }
    const double total = std::floor(value * scale);
    if (!(total >= 1) || total >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) return false;
    bytes = static_cast<std::size_t>(total);
    return true;
}

std::string format_memory_size(std::size_t bytes) {
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double v = static_cast<double>(bytes);
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}
