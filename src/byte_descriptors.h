// SIFT descriptors as bytes and their squared distances in exact integer
// arithmetic. Private to the matcher's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "match_types.h"

// The first D values of every descriptor of a set, one row of `stride` bytes
// each (D rounded up to 16, zero-padded), and each row's sum of squares.
// Targets of the four-source kernel also keep the rows in its layout (see
// interleave_as_targets).
struct byte_descriptors {
    std::size_t count = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> values;
    std::vector<std::int32_t> norms;
    std::vector<std::uint8_t> interleaved;
};

// False (and `out` unusable) unless every value is a whole number 0 ... 255
// and D is at most 256 (so that every sum fits 31 bits).
bool pack_byte_descriptors(const feature_set& set, std::size_t D, byte_descriptors& out);

// With AVX2, adds the layout the four-source kernel reads its targets in:
// per group of 8 rows and per pair of values, the 8 rows' pairs side by side
// (the groups padded with zero rows to an even count, and norms with zeros to
// match). Without AVX2 it adds nothing, and the kernel reads the rows.
void interleave_as_targets(byte_descriptors& out);

// dist[j] = sum_k (a_k - b_jk)^2 over the rows of `targets`, for source row
// `row` of `sources`: exactly the double sum of the same integers. Four
// sources at once, dist holding 4 rows of targets.count entries.
void byte_distances_4(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist);
// One source row.
void byte_distances_1(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist);

// Squared distance of two rows of `stride` bytes (a multiple of 16): the
// exact integer, read 16 bytes at a time.
inline std::int32_t byte_row_distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (std::size_t k = 0; k < stride; k += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
        const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(acc);
#else
    std::int32_t sum = 0;
    for (std::size_t k = 0; k < stride; ++k) {
        const std::int32_t d = std::int32_t(a[k]) - std::int32_t(b[k]);
        sum += d * d;
    }
    return sum;
#endif
}
