/*
 * Folds blocks of distance rows into a running best two sources per target. A search calls reset
 * once for its target count, then feeds rows in ascending source order; state lives wholly in the
 * columns between calls. An AVX2 path handles eight targets at a time when the CPU has it, and the
 * plain loop takes the remainder or the whole job.
 */
#include "matcher/nearest_columns.h"

#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PELLANOR_COLUMNS_AVX2 1
#endif

// The maximal starting distances let any smaller distance enter without a special case for the
// first source.
void nearest_columns::reset(std::size_t targets) {
    first.assign(targets, -1);
    second.assign(targets, -1);
    d_first.assign(targets, std::numeric_limits<std::int32_t>::max());
    d_second.assign(targets, std::numeric_limits<std::int32_t>::max());
}

namespace {

// Targets from `begin` on, one at a time.
void see_plain_from(nearest_columns& c, std::size_t begin, const std::int32_t* rows, std::size_t block,
                    int first_row) {
    const std::size_t n = c.size();
    for (std::size_t j = begin; j < n; ++j) {
        std::int32_t f = c.first[j], s = c.second[j], d1 = c.d_first[j], d2 = c.d_second[j];
        for (std::size_t b = 0; b < block; ++b) {
            const std::int32_t d = rows[b * n + j];
            const std::int32_t source = first_row + static_cast<std::int32_t>(b);
            // Strict comparisons leave ties with the earlier source. Distances 9, 4, 4, 7 from
            // sources 0 to 3 end with first 1 and second 2: source 1 pushes 0 down to second,
            // source 2 ties the first but beats 9, and source 3 beats neither.
            if (d < d1) {
                s = f, d2 = d1;
                f = source, d1 = d;
            } else if (d < d2) {
                s = source, d2 = d;
            }
        }
        c.first[j] = f, c.second[j] = s, c.d_first[j] = d1, c.d_second[j] = d2;
    }
}

#if defined(PELLANOR_COLUMNS_AVX2)
// Eight targets a step; the same comparisons as the plain loop, as masks.
__attribute__((target("avx2"))) void see_avx2(nearest_columns& c, const std::int32_t* rows, std::size_t block,
                                               int first_row) {
    const std::size_t n = c.size();
    std::size_t j = 0;
    // Only full groups of eight are loaded, so no read passes the end of a row: with 20 targets
    // this covers 0 to 15.
    for (; j + 8 <= n; j += 8) {
        __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.first.data() + j));
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.second.data() + j));
        __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.d_first.data() + j));
        __m256i d2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.d_second.data() + j));
        for (std::size_t b = 0; b < block; ++b) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + b * n + j));
            const __m256i source = _mm256_set1_epi32(first_row + static_cast<int>(b));
            // Both masks come from the old distances, so they must be computed before any blend
            // below changes d1 or d2.
            const __m256i below_first = _mm256_cmpgt_epi32(d1, d);
            const __m256i below_second = _mm256_cmpgt_epi32(d2, d);
            // Below the first: the first moves to second. Else below the second: it becomes the second.
            s = _mm256_blendv_epi8(_mm256_blendv_epi8(s, source, below_second), f, below_first);
            // The outer blend wins where both masks are set. Second place is updated before first,
            // as it takes over the old f and d1.
            d2 = _mm256_blendv_epi8(_mm256_blendv_epi8(d2, d, below_second), d1, below_first);
            f = _mm256_blendv_epi8(f, source, below_first);
            d1 = _mm256_blendv_epi8(d1, d, below_first);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.first.data() + j), f);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.second.data() + j), s);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.d_first.data() + j), d1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.d_second.data() + j), d2);
    }
    // Finishes the targets from j on, at most seven.
    see_plain_from(c, j, rows, block, first_row);
}

// see_avx2 is compiled for AVX2 whatever the build flags, so running it without this check could
// hit an illegal instruction.
const bool columns_have_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void see_distance_rows_plain(nearest_columns& columns, const std::int32_t* rows, std::size_t block, int first_row) {
    see_plain_from(columns, 0, rows, block, first_row);
}

void see_distance_rows(nearest_columns& columns, const std::int32_t* rows, std::size_t block, int first_row) {
#if defined(PELLANOR_COLUMNS_AVX2)
    if (columns_have_avx2) {
        see_avx2(columns, rows, block, first_row);
        return;
    }
#endif
    see_plain_from(columns, 0, rows, block, first_row);
}
