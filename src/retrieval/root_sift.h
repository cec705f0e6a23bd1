// RootSIFT (Arandjelović & Zisserman 2012): the square root of the
// L1-normalised descriptor, whose Euclidean distance is the Hellinger
// distance of the originals. Held as bytes, value x 512 (the components of
// a unit vector of 128 stay far below 0.5), so that the tree's distances
// are exact integer sums, the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Scale of the byte codes: a code value is 512 x the RootSIFT component, at most 255.
constexpr float root_sift_scale = 512.0f;

// Writes the code of one descriptor of `length` values (negative values count as 0).
void root_sift_code(const float* descriptor, std::size_t length, std::uint8_t* code);

// Squared Euclidean distance of two codes: a whole number, the same however
// it is summed (with SSE2, which every x86-64 has, 16 values a step).
inline std::uint32_t code_distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint32_t sum = 0;
    std::size_t k = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (; k + 16 <= length; k += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
        const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; k < length; ++k) {
        const std::int32_t d = static_cast<std::int32_t>(a[k]) - static_cast<std::int32_t>(b[k]);
        sum += static_cast<std::uint32_t>(d * d);
    }
    return sum;
}

// The nearest of `count` codes stored one after another, the first of equals.
inline std::size_t nearest_code(const std::uint8_t* code, const std::uint8_t* codes, std::size_t count,
                                std::size_t length) {
    std::size_t best = 0;
    std::uint32_t best_distance = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t d = code_distance(code, codes + c * length, length);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}
