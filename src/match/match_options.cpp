/*
 * Turns the words of a command line into checked settings, and the settings into matcher options
 * and a fingerprint text. Each option is a row of one table, whose reader stores the value or
 * returns the reason why it is wrong; the parser puts the option's name before that reason. Rules
 * that join several options are checked after the loop, because options may come in any order. The
 * first failure ends the parsing. The helpers at the end convert between bytes and texts such as
 * 4G.
 */
#include "match_options.h"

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

#include "memory_budget.h"
#include "system_resources.h"

const char* const match_tool_name = "pellanor-match";
const char* const match_tool_version = "1.0";

namespace {

// Full-string conversions: no leading blanks, nothing left over.
bool to_long_long(const std::string& text, long long& value) {
    // strtoll would skip leading blanks by itself, so they are refused before the call.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // make a good number fail. The comparison of end with the full length refuses leftovers, such
    // as the x of 12x. value may have changed even when the result is false.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end == text.c_str() + text.size();
}

// Returns whether the text is a number at all and reports separately whether it is usable: 1e999
// and inf give true with finite false, abc gives false and leaves finite unset. Callers can so
// tell "not a number" from "must be a finite number".
bool to_double(const std::string& text, double& value, bool& finite) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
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

// 17 significant digits are enough to tell any two doubles apart, so two settings give the same
// text just when they are equal. 0.7 comes out as 0.69999999999999996.
std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// One option of the table: how it reads its value into the settings. A
// reader returns "" or why the value is wrong.
struct option_entry {
    // The canonical spelling, which is also the key under which the parser notes that the option
    // was given.
    const char* name;
    // When false, the parser refuses a value after = and calls read with an empty string.
    bool takes_value;
    std::function<std::string(const std::string&, match_settings&)> read;
};

// Makes the reader for an int field with the limits lo and hi, both included. The limits must
// themselves fit an int, since the cast after the range check relies on them.
std::function<std::string(const std::string&, match_settings&)> integer(int match_settings::*field, long long lo,
                                                                        long long hi) {
    // The captures are copies, as the reader outlives this call: it is kept in the table.
    return [=](const std::string& v, match_settings& s) -> std::string {
        long long x = 0;
        if (!to_long_long(v, x)) {
            // Chooses the message for a text that did not convert. 99999999999999999999 is all
            // digits and merely overflowed, so it gets the range; 2.5 is told to be whole; abc is
            // not a number. The size check keeps an empty text and a lone minus from counting as
            // digits.
            const bool digits = v.find_first_not_of("0123456789", v[0] == '-' ? 1 : 0) == std::string::npos &&
                                v.size() > (v[0] == '-' ? 1u : 0u);
            if (digits) return "must be from " + std::to_string(lo) + " to " + std::to_string(hi);
            if (looks_like_number(v)) return "must be a whole number from " + std::to_string(lo) + " to " +
                                             std::to_string(hi);
            return "not a number";
        }
        if (x < lo || x > hi) return "must be from " + std::to_string(lo) + " to " + std::to_string(hi);
        s.*field = static_cast<int>(x);
        return "";
    };
}

// closed lets the limit itself in, open keeps it out, and none ignores the number given for that
// side.
enum class bound { closed, open, none };

// A finite real in the range [lo or (lo, hi] or hi) as the bounds say.
std::function<std::string(const std::string&, match_settings&)> real(double match_settings::*field, double lo,
                                                                     bound lo_kind, double hi, bound hi_kind,
                                                                     const char* range_text) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        double x = 0;
        bool finite = false;
        if (!to_double(v, x, finite)) return "not a number";
        if (!finite) return "must be a finite number";
        // With quality's limits, 0 closed and 1 open, 0 passes and 1 does not. NaN and infinity
        // never get here, so a side without a limit still means a finite value.
        const bool low_ok = lo_kind == bound::none || (lo_kind == bound::closed ? x >= lo : x > lo);
        const bool high_ok = hi_kind == bound::none || (hi_kind == bound::closed ? x <= hi : x < hi);
        if (!low_ok || !high_ok) return std::string("must be ") + range_text;
        s.*field = x;
        return "";
    };
}

// Reads digits alone, so a sign, a blank or a point is refused. The largest value has 20 digits,
// and leading zeros count towards that length.
std::string read_seed(const std::string& v, match_settings& s) {
    if (v.empty() || v.size() > 20) return "must be a whole number from 0 to 18446744073709551615";
    unsigned long long x = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return "must be a whole number from 0 to 18446744073709551615";
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. After
        // 1844674407370955161 a digit 5 still fits, as (max - 5) / 10 is that same number; for a
        // digit 6 the quotient is one less and the seed is refused.
        if (x > (std::numeric_limits<unsigned long long>::max() - d) / 10)
            return "must be a whole number from 0 to 18446744073709551615";
        x = x * 10 + d;
    }
    s.seed = x;
    return "";
}

std::string read_path(std::string match_settings::*field, const std::string& v, match_settings& s) {
    // An empty path stands for an option that was not given, as in the check of log_path below, so
    // it cannot be accepted as a value.
    if (v.empty()) return "needs a file name";
    s.*field = v;
    return "";
}

const std::vector<option_entry>& option_table() {
    // Built on the first call and kept until the program ends, so the pointers that find_option
    // returns into it stay valid.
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
        {"--filter", false,
         [](const std::string&, match_settings& s) {
             s.filter = true;
             return std::string();
         }},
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
        {"--verbose", false,
         [](const std::string&, match_settings& s) {
             s.verbose = true;
             return std::string();
         }},
    };
    return table;
}

// Returns null for an unknown name. Both spellings lead to the same entry, so giving one after the
// other counts as giving the option twice.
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
        // Words after -- are file names, so a list that is called --help can still be named.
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

    match_settings s;
    std::vector<std::string> positional;
    // Canonical names of the options seen so far. The settings alone cannot tell a default from
    // the same value typed by the user, and the checks after the loop need to know.
    std::set<std::string> given;
    bool options_end = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        // An empty word and a lone - are too short to be options and count as file names.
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
        // Splits at the first =, so --log=a=b has the value a=b, and --log= has an empty value
        // that its reader refuses. Words with a single dash are not split.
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
                // The next word is taken as it stands, even with a dash in front, which lets --cx
                // -5 work. Advancing k keeps the loop from reading it again as an option.
                value = args[++k];
            }
        } else if (inline_value) {
            return failure(name + " takes no value");
        }
        const std::string why = entry->read(value, s);
        if (!why.empty()) return failure(name + (entry->takes_value ? " " + value : std::string()) + ": " + why);
    }

    if (positional.size() != 2) {
        if (positional.size() > 2) return failure("unexpected argument " + positional[2] + " (expected LIST OUT)");
        return failure(positional.empty() ? "expected LIST OUT: the image list and the match file to write"
                                          : "expected OUT after LIST: the match file to write");
    }
    s.list_path = positional[0];
    s.out_path = positional[1];
    if (s.list_path.empty() || s.out_path.empty()) return failure("LIST and OUT must not be empty");
    if (s.out_path == s.list_path) return failure("OUT names LIST: the match file would replace the image list");
    if (!s.log_path.empty() && s.log_path == s.out_path) return failure("--log names OUT: choose another log file");

    // Each count is 0 or 1 because repeats were refused above, so the sum is 3 just when the whole
    // calibration is there; 1 or 2 means a part is missing.
    const int calibration = static_cast<int>(given.count("--focal") + given.count("--cx") + given.count("--cy"));
    if (calibration != 0 && calibration != 3)
        return failure("--focal, --cx and --cy go together (or none: calibration from each image)");
    s.calibration_given = calibration == 3;
    // Without the filter these values would have no effect, so they are refused rather than
    // ignored.
    if (!s.filter) {
        for (const char* o : {"--focal", "--cx", "--cy", "--max-epipolar-distance"})
            if (given.count(o)) return failure(std::string(o) + " applies with --filter only");
    }
    if (given.count("--pairs") && given.count("--sequential"))
        return failure("--pairs and --sequential exclude each other");

    parse_result r;
    r.outcome = parse_outcome::run;
    r.settings = s;
    return r;
}

// The ranges and defaults in this text are typed by hand, so a changed limit in option_table has
// to be changed here too. The core count and the default memory are those of the machine that
// prints the text.
void print_match_help(std::ostream& os) {
    os << "Usage: " << match_tool_name << " LIST OUT [options]\n"
       << "\n"
       << "Matches the keypoints of the images in LIST (their \".key\" files) pair by pair and\n"
       << "writes the matches to OUT in the match-file layout of pellanor, pairs in order. A run\n"
       << "keeps a journal OUT.journal: run a killed run's command again and it resumes.\n"
       << "\n"
       << "Matching (the defaults are the demo settings):\n"
       << "  --max-groups N             most match groups per pair (at least 1); default 20\n"
       << "  --min-group-size N         smallest group kept (at least 3); default 5\n"
       << "  --neighbours N             nearest descriptor neighbours tried per keypoint (at\n"
       << "                             least 1; also --neighbors); default 5\n"
       << "  --quality Q                share of the group's best a candidate needs to join it\n"
       << "                             (0 <= Q < 1); default 0.7\n"
       << "  --payoff-lambda L          payoff decay per square pixel of transfer error (L >= 0);\n"
       << "                             default 0.001\n"
       << "  --min-average-payoff P     extraction stops below this average payoff (0 to 1);\n"
       << "                             default 0.6\n"
       << "  --max-iterations N         step limit of the game dynamics (at least 1); default 5000\n"
       << "  --tolerance-exponent E     the dynamics stop at a Nash error below 10^-E (0 to 300);\n"
       << "                             default 13\n"
       << "\n"
       << "Epipolar filter:\n"
       << "  --filter                   keep only the matches consistent with one essential\n"
       << "                             matrix; default off\n"
       << "  --focal F --cx CX --cy CY  calibration of every image, in pixels (F > 0); default per\n"
       << "                             image: F = 1.2 x the longer side, (CX, CY) the centre, of\n"
       << "                             the image file, or of the keypoints' extent without one\n"
       << "  --max-epipolar-distance D  largest epipolar distance kept, in pixels (D > 0); default 3\n"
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
       << "  --max-memory SIZE          payoff and distance matrices held at once, e.g. 512M, 4G;\n"
       << "                             default " << default_memory_budget_text() << "\n"
       << "  --log FILE                 the matcher's lines of every pair, pair by pair\n"
       << "  --verbose                  a line \"[i,j] N matches in G groups\" per pair on standard\n"
       << "                             output\n"
       << "  --help                     this text\n"
       << "  --version                  the version\n"
       << "\n"
       << "Exit status: 0 done, 1 bad input or a file that cannot be written, 2 bad command line,\n"
       << "130 interrupted (the journal is kept).\n";
}

matcher_options to_matcher_options(const match_settings& s) {
    matcher_options o;
    o.method = matcher_options::AGT;
    // Without --filter the two filter fields keep the values that matcher_options gives them.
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
    // An exponent of 13 gives 1e-13. The table's limit of 300 keeps the result above the smallest
    // normal double, about 2.2e-308, so it does not become zero.
    o.dyn_toll = std::pow(10.0, -static_cast<double>(s.tolerance_exponent));
    return product_matcher_options(o);
}

// Writes the settings as name=value words in a fixed order, with exact reals, so that equal
// settings give equal texts. Threads, memory limit, log file and the choice of pairs are left out:
// changing them leaves the text as it was. Changing a name or the order here makes texts written
// earlier compare as different.
std::string settings_fingerprint(const match_settings& s) {
    std::ostringstream ss;
    ss << "max-groups=" << s.max_groups << " min-group-size=" << s.min_group_size << " neighbours=" << s.neighbours
       << " quality=" << number_text(s.quality) << " payoff-lambda=" << number_text(s.payoff_lambda)
       << " min-average-payoff=" << number_text(s.min_average_payoff) << " max-iterations=" << s.max_iterations
       << " tolerance-exponent=" << s.tolerance_exponent << " filter=" << (s.filter ? "yes" : "no");
    // The distance and the calibration matter to the filter alone, so they are named just when it
    // is on.
    if (s.filter) {
        ss << " max-epipolar-distance=" << number_text(s.max_epipolar_distance);
        if (s.calibration_given)
            ss << " focal=" << number_text(s.focal) << " cx=" << number_text(s.cx) << " cy=" << number_text(s.cy);
        else
            ss << " calibration=per-image";
    }
    ss << " seed=" << s.seed;
    return ss.str();
}

// Reads a number with an optional unit; 1.5G is 1.5 x 1024^3 = 1610612736 bytes. K, KB and KiB
// mean the same, and the first letter may be small. On failure bytes keeps its value.
bool parse_memory_size(const std::string& text, std::size_t& bytes) {
    std::size_t digits = 0;
    // Taking digits and points alone keeps signs and exponents out: 1e3 splits into 1 and the
    // unknown unit e3. A number such as 1.2.3 gets through here and fails in to_double.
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
        // strchr also finds the terminating zero, so a zero character must not reach it, or it
        // would pass for a fifth unit.
        const char* at = u ? std::strchr(units, u) : nullptr;
        if (at) {
            // The position in KMGT gives the power: K is at 0 and means 1024^1, G is at 2 and
            // means 1024^3.
            scale = std::pow(1024.0, static_cast<double>(at - units + 1));
            if (!(rest.empty() || rest == "B" || rest == "iB")) return false;
        } else if (!(u == 'B' && rest.empty())) {
            return false;
        }
    }
    const double total = std::floor(value * scale);
    // Fractions of a byte are dropped first, so 0.5 becomes 0 and is refused. The upper limit
    // comes before the cast because converting a double too large for size_t is undefined.
    if (!(total >= 1) || total >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) return false;
    bytes = static_cast<std::size_t>(total);
    return true;
}

std::string format_memory_size(std::size_t bytes) {
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double v = static_cast<double>(bytes);
    // Starts one below KiB, since the first division brings the value to KiB. Sizes from 1024 up
    // divide at least once, so u is a valid index afterwards; it stops at TiB however large the
    // value is.
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // Fewer decimals for larger values: 1536 bytes give 1.50 KiB, and 100 GiB has none.
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}
