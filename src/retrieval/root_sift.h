// RootSIFT (Arandjelović & Zisserman 2012): the square root of the
// L1-normalised descriptor, whose Euclidean distance is the Hellinger
// distance of the originals. Held as bytes, value x 512 (the components of
// a unit vector of 128 stay far below 0.5), so that the tree's distances
// are exact integer sums, the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>

// Scale of the byte codes: a code value is 512 x the RootSIFT component, at most 255.
constexpr float root_sift_scale = 512.0f;

// Writes the code of one descriptor of `length` values (negative values count as 0).
void root_sift_code(const float* descriptor, std::size_t length, std::uint8_t* code);

// Squared Euclidean distance of two codes.
inline std::uint32_t code_distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < length; ++k) {
        const std::int32_t d = static_cast<std::int32_t>(a[k]) - static_cast<std::int32_t>(b[k]);
        sum += static_cast<std::uint32_t>(d * d);
    }
    return sum;
}
