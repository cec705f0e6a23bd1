/*
 * Turns a float descriptor into bytes by the square root of each value's share of the positive
 * sum.
 */
#include "retrieval/root_sift.h"

#include <cmath>

void root_sift_code(const float* descriptor, std::size_t length, std::uint8_t* code) {
    double sum = 0;
    for (std::size_t k = 0; k < length; ++k)
        if (descriptor[k] > 0) sum += descriptor[k];
    for (std::size_t k = 0; k < length; ++k) {
        // NaN fails the comparison and counts as 0; an infinite sum zeroes the whole code.
        if (!(sum > 0) || !std::isfinite(sum) || !(descriptor[k] > 0)) {
            code[k] = 0;
            continue;
        }
        // A value holding 1/16 of the sum gives 0.25 x 512 = 128.
        const double v = std::sqrt(static_cast<double>(descriptor[k]) / sum) * root_sift_scale;
        code[k] = static_cast<std::uint8_t>(v >= 255 ? 255 : std::lround(v));
    }
}
