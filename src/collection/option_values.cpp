/*
 * Turns option text into settings values, and two kinds of value back into text. Each builder
 * captures a field accessor and its limits by value and returns a closure that runs later, on the
 * text and the settings; read_seed is such a reader itself. A reader stores the value and returns
 * an empty string, or returns the reason the text is wrong.
 */
#include "collection/option_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

bool looks_like_number(const std::string& text) {
    double v;
    bool finite;
    return decimal_number(text, v, finite);
}

}  // namespace

const char* robust_method_name(growth_options::robust_method_t m) {
    return m == growth_options::accurate ? "accurate" : "magsac";
}

std::string number_text(double v) {
    char buf[32];
    // 17 significant digits are enough to read the same double back, so 0.1 becomes
    // 0.10000000000000001; the longest result fits the 32 bytes.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

option_reader integer(field_of<int> field, long long lo, long long hi) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        long long x = 0;
        if (!whole_number(v, x)) {
            // Digits that whole_number refuses are too large for it, so 99999999999999999999 gets
            // the range message and not "not a number". An empty text or a lone "-" has no digit
            // and does not count.
            const bool digits = v.find_first_not_of("0123456789", v[0] == '-' ? 1 : 0) == std::string::npos &&
                                v.size() > (v[0] == '-' ? 1u : 0u);
            if (digits) return "must be from " + std::to_string(lo) + " to " + std::to_string(hi);
            if (looks_like_number(v)) return "must be a whole number from " + std::to_string(lo) + " to " +
                                             std::to_string(hi);
            return "not a number";
        }
        if (x < lo || x > hi) return "must be from " + std::to_string(lo) + " to " + std::to_string(hi);
        // The cast loses nothing as long as lo and hi themselves fit an int.
        field(s) = static_cast<int>(x);
        return "";
    };
}

option_reader real(field_of<double> field, double lo, bound lo_kind, double hi, bound hi_kind,
                   const char* range_text, double scale) {
    // Only the pointer range_text is captured, so the text must outlive the reader, as a literal
    // does.
    return [=](const std::string& v, match_settings& s) -> std::string {
        double x = 0;
        bool finite = false;
        if (!decimal_number(v, x, finite)) return "not a number";
        if (!finite) return "must be a finite number";
        const bool low_ok = lo_kind == bound::none || (lo_kind == bound::closed ? x >= lo : x > lo);
        const bool high_ok = hi_kind == bound::none || (hi_kind == bound::closed ? x <= hi : x < hi);
        if (!low_ok || !high_ok) return std::string("must be ") + range_text;
        // The bounds were checked on x as given, so they are in the option's units, not the stored
        // ones.
        field(s) = x * scale;
        return "";
    };
}

option_reader on_off(field_of<bool> field) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        if (v != "on" && v != "off") return "must be on or off";
        field(s) = v == "on";
        return "";
    };
}

option_reader flag(field_of<bool> field) {
    return [=](const std::string&, match_settings& s) {
        field(s) = true;
        return std::string();
    };
}

option_reader path(field_of<std::string> field) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        if (v.empty()) return "needs a file name";
        field(s) = v;
        return "";
    };
}

option_reader memory_size(field_of<std::size_t> field, const char* example) {
    return [=](const std::string& v, match_settings& s) -> std::string {
        if (!parse_memory_size(v, field(s)))
            return std::string("expected a size such as ") + example +
                   " (K, M, G, T: powers of 1024), at least 1 byte";
        return "";
    };
}

std::string read_seed(const std::string& v, match_settings& s) {
    const char* const range = "must be a whole number from 0 to 18446744073709551615";
    // The largest value has 20 digits; longer texts are refused even when they are only padded
    // with zeros.
    if (v.empty() || v.size() > 20) return range;
    unsigned long long x = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return range;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently: after
        // 1844674407370955161 a 5 still fits and a 6 is refused.
        if (x > (std::numeric_limits<unsigned long long>::max() - d) / 10) return range;
        x = x * 10 + d;
    }
    s.seed = x;
    return "";
}
