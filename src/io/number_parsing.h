// Whole-string decimal conversions, as the options and the key files read
// numbers: no leading blanks, nothing left over, no hexadecimal.
#pragma once

#include <string>

// False also when the value is beyond the range of long long.
bool whole_number(const std::string& text, long long& value);

// True when all of text is a decimal number; finite says whether its value is
// a finite double (not NaN, not infinite, not beyond the range).
bool decimal_number(const std::string& text, double& value, bool& finite);
