// Whether two vectors of doubles hold the same bits (a NaN equals itself, 0
// and -0 differ), for the checks that fast kernels give what the plain ones do.
#pragma once

#include <cstring>
#include <vector>

inline bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
