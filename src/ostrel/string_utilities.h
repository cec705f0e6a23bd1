#pragma once

#include <sstream>
#include <string>

namespace strutils {

// The text a default-formatted output stream writes for n.
template <typename T>
std::string ntos(const T& n) {
    std::ostringstream ss;
    ss << n;
    return ss.str();
}

}  // namespace strutils
