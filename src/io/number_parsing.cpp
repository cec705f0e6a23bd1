/*
 * Lets strtoll and strtod convert, then accepts the text only if parsing stopped at its very end,
 * so "12 " and "7a" fail; blanks in front are tested beforehand because both functions would skip
 * them.
 */
#include "io/number_parsing.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

bool whole_number(const std::string& text, long long& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end == text.c_str() + text.size();
}

bool decimal_number(const std::string& text, double& value, bool& finite) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    // strtod would read "0x10" as 16.
    if (text.find_first_of("xX") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    // A value such as "1e999" returns true with finite false.
    finite = std::isfinite(value) && errno != ERANGE;
    return true;
}
