/*
 * Turns descriptors of whole numbers into rows of bytes and computes squared distances between
 * rows without any rounding. Packing comes first: it also stores each row's sum of squares, so the
 * distance functions only have to add up products and combine them with two stored norms. One
 * function handles a single source row, the other takes four consecutive ones and picks an AVX2,
 * SSE2 or plain route at run time or build time. Whichever route runs, the integers are the same.
 * Sources and targets must be packed with the same stride.
 */
#include "byte_descriptors.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PELLANOR_BYTES_AVX2 1
#endif

bool pack_byte_descriptors(const feature_set& set, std::size_t D, byte_descriptors& out) {
    // At 256 values the largest sum of squares is 256 * 255 * 255 = 16646400, far inside 31 bits.
    // The same limit keeps a row within the 256-entry widening buffers of the four-source code.
    if (D > 256) return false;
    out.count = set.size();
    // Rounds up to a multiple of 16, so the vector loops need no tail: D = 100 gives 112, D = 128
    // stays 128. The padding stays zero and adds nothing to a dot product.
    out.stride = (D + 15) / 16 * 16;
    out.values.assign(out.count * out.stride, 0);
    out.norms.assign(out.count, 0);
    for (std::size_t i = 0; i < out.count; ++i) {
        // Each descriptor must hold at least D values; its size is not tested here.
        const double* v = set[i].descr.data();
        std::uint8_t* row = out.values.data() + i * out.stride;
        std::int32_t norm = 0;
        for (std::size_t k = 0; k < D; ++k) {
            const double x = v[k];
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused too. A refusal returns at once and leaves the rows after this one zero, so
            // the caller must not use a set that was refused.
            if (!(x >= 0.0 && x <= 255.0) || x != std::floor(x)) return false;
            row[k] = static_cast<std::uint8_t>(x);
            norm += static_cast<std::int32_t>(row[k]) * row[k];
        }
        out.norms[i] = norm;
    }
    return true;
}

// |a - b|^2 = |a|^2 + |b|^2 - 2 a.b: one multiply-add per value instead of a
// subtraction and a multiply-add. Every term is an integer below 2^31.
namespace {

std::int32_t dot_plain(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::int32_t s = 0;
    for (std::size_t k = 0; k < n; ++k) s += static_cast<std::int32_t>(a[k]) * b[k];
    return s;
}

#if defined(__SSE2__)
// Four sums of pairs of dot-product lanes into one vector: (hsum a, hsum b, hsum c, hsum d).
inline __m128i hsum4(__m128i a, __m128i b, __m128i c, __m128i d) {
    // Transposes while adding: the unpacks pair lanes 0 and 2, and 1 and 3, of each input, and the
    // last line adds those two partial sums. With a = (1, 2, 3, 4), ab holds 4 and 6 for a, and
    // lane 0 of the result is 10.
    const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
    const __m128i ab = _mm_add_epi32(ab_lo, ab_hi);  // a0+a2 b0+b2 a1+a3 b1+b3
    const __m128i cd = _mm_add_epi32(cd_lo, cd_hi);
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));  // a b c d
}
#endif

}  // namespace

void byte_distances_1(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist) {
    // The source's stride is used to step through the targets as well, hence the need for equal
    // strides.
    const std::size_t stride = sources.stride;
    const std::uint8_t* a = sources.values.data() + row * stride;
    const std::int32_t na = sources.norms[row];
    for (std::size_t j = 0; j < targets.count; ++j)
        dist[j] = na + targets.norms[j] - 2 * dot_plain(a, targets.values.data() + j * stride, stride);
}

#if defined(PELLANOR_BYTES_AVX2)
namespace {

// The four-source kernel on 16 values a step, for CPUs with AVX2: the same
// integers, so the same distances.
__attribute__((target("avx2"))) void byte_distances_4_avx2(const byte_descriptors& sources, std::size_t row,
                                                           const byte_descriptors& targets, std::int32_t* dist) {
    const std::size_t stride = sources.stride;  // a multiple of 16
    const std::size_t nt = targets.count;
    // The 32-byte alignment is required by the aligned loads below; steps of 16 two-byte values
    // keep every load on such a boundary.
    alignas(32) std::int16_t wide[4][256];
    // Widening the sources once, outside the target loop, saves repeating it for every target.
    for (int s = 0; s < 4; ++s) {
        const std::uint8_t* a = sources.values.data() + (row + s) * stride;
        for (std::size_t k = 0; k < stride; ++k) wide[s][k] = a[k];
    }
    const std::int32_t n0 = sources.norms[row], n1 = sources.norms[row + 1], n2 = sources.norms[row + 2],
                       n3 = sources.norms[row + 3];
    for (std::size_t j = 0; j < nt; ++j) {
        const std::uint8_t* b = targets.values.data() + j * stride;
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t k = 0; k < stride; k += 16) {
            // Target rows lie in an ordinary vector with no promised 32-byte alignment, so this
            // load is the unaligned kind. Multiply-add then sums two neighbouring products per
            // 32-bit lane, at most 2 * 255 * 255 = 130050 a step.
            const __m256i t = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(wide[0] + k)), t));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(wide[1] + k)), t));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(wide[2] + k)), t));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(wide[3] + k)), t));
        }
        // (sum s0, sum s1, sum s2, sum s3) in one vector.
        const __m256i s01 = _mm256_hadd_epi32(s0, s1), s23 = _mm256_hadd_epi32(s2, s3);
        const __m256i q = _mm256_hadd_epi32(s01, s23);  // per 128-bit half: s0 s1 s2 s3 partial sums
        // The horizontal adds work within each 128-bit half, so the two halves still have to be
        // added to complete the four sums.
        const __m128i d = _mm_add_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
        alignas(16) std::int32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v), d);
        const std::int32_t nb = targets.norms[j];
        // Results are stored by source, nt entries each: with 10 targets, the third source against
        // target 3 lands in dist[23].
        dist[j] = n0 + nb - 2 * v[0];
        dist[nt + j] = n1 + nb - 2 * v[1];
        dist[2 * nt + j] = n2 + nb - 2 * v[2];
        dist[3 * nt + j] = n3 + nb - 2 * v[3];
    }
}

// Asked once, during static initialization. A call made before that would read false and take the
// other route, with the same distances.
const bool bytes_have_avx2 = __builtin_cpu_supports("avx2");

}  // namespace
#endif

// Rows row to row + 3 must all exist in sources, and dist needs room for 4 * targets.count values;
// neither is checked.
void byte_distances_4(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist) {
    const std::size_t stride = sources.stride;
    const std::size_t nt = targets.count;
#if defined(PELLANOR_BYTES_AVX2)
    // The AVX2 code steps 16 values at a time and widens into 256-entry buffers, so other strides
    // must not reach it.
    if (bytes_have_avx2 && stride % 16 == 0 && stride <= 256) {
        byte_distances_4_avx2(sources, row, targets, dist);
        return;
    }
#endif
#if defined(__SSE2__)
    // The four sources widened to 16 bits once; each target row is widened as it
    // is loaded and meets all four.
    const std::size_t chunks = stride / 8;
    alignas(16) std::int16_t wide[4][256];
    for (int s = 0; s < 4; ++s) {
        const std::uint8_t* a = sources.values.data() + (row + s) * stride;
        for (std::size_t k = 0; k < stride; ++k) wide[s][k] = a[k];
    }
    const __m128i zero = _mm_setzero_si128();
    // Lane s holds the norm of source row + s, the same order in which hsum4 returns its sums.
    __m128i norms_a = _mm_setr_epi32(sources.norms[row], sources.norms[row + 1], sources.norms[row + 2],
                                     sources.norms[row + 3]);
    std::size_t j = 0;
    for (; j + 2 <= nt; j += 2) {
        const std::uint8_t* b0 = targets.values.data() + j * stride;
        const std::uint8_t* b1 = b0 + stride;
        __m128i s00 = zero, s10 = zero, s20 = zero, s30 = zero;
        __m128i s01 = zero, s11 = zero, s21 = zero, s31 = zero;
        // Each turn covers two chunks, the 16 bytes of one load; a stride of 128 gives 16 chunks
        // and 8 turns.
        for (std::size_t c = 0; c < chunks; c += 2) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b0 + 8 * c));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b1 + 8 * c));
            for (int h = 0; h < 2; ++h) {
                // Interleaving with zero bytes widens 8 of the 16 loaded values to 16 bits, the
                // lower half first. The offset k follows: for c = 2 and h = 1 it is 24, where the
                // upper half of the bytes loaded at 16 begins.
                const __m128i t0 = h ? _mm_unpackhi_epi8(r0, zero) : _mm_unpacklo_epi8(r0, zero);
                const __m128i t1 = h ? _mm_unpackhi_epi8(r1, zero) : _mm_unpacklo_epi8(r1, zero);
                const std::size_t k = 8 * (c + h);
                const __m128i a0 = _mm_load_si128(reinterpret_cast<const __m128i*>(wide[0] + k));
                const __m128i a1 = _mm_load_si128(reinterpret_cast<const __m128i*>(wide[1] + k));
                const __m128i a2 = _mm_load_si128(reinterpret_cast<const __m128i*>(wide[2] + k));
                const __m128i a3 = _mm_load_si128(reinterpret_cast<const __m128i*>(wide[3] + k));
                s00 = _mm_add_epi32(s00, _mm_madd_epi16(a0, t0));
                s10 = _mm_add_epi32(s10, _mm_madd_epi16(a1, t0));
                s20 = _mm_add_epi32(s20, _mm_madd_epi16(a2, t0));
                s30 = _mm_add_epi32(s30, _mm_madd_epi16(a3, t0));
                s01 = _mm_add_epi32(s01, _mm_madd_epi16(a0, t1));
                s11 = _mm_add_epi32(s11, _mm_madd_epi16(a1, t1));
                s21 = _mm_add_epi32(s21, _mm_madd_epi16(a2, t1));
                s31 = _mm_add_epi32(s31, _mm_madd_epi16(a3, t1));
            }
        }
        // Distances of the four sources to each of the two targets.
        const __m128i d0 = hsum4(s00, s10, s20, s30);
        const __m128i d1 = hsum4(s01, s11, s21, s31);
        // The doubled dot product is formed by adding d0 to itself, giving four finished distances
        // at once.
        const __m128i e0 = _mm_sub_epi32(_mm_add_epi32(norms_a, _mm_set1_epi32(targets.norms[j])),
                                         _mm_add_epi32(d0, d0));
        const __m128i e1 = _mm_sub_epi32(_mm_add_epi32(norms_a, _mm_set1_epi32(targets.norms[j + 1])),
                                         _mm_add_epi32(d1, d1));
        alignas(16) std::int32_t v0[4], v1[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(v0), e0);
        _mm_store_si128(reinterpret_cast<__m128i*>(v1), e1);
        for (int s = 0; s < 4; ++s) {
            dist[s * nt + j] = v0[s];
            dist[s * nt + j + 1] = v1[s];
        }
    }
    // An odd target count leaves one last target, done here with the plain dot product.
    for (; j < nt; ++j)
        for (int s = 0; s < 4; ++s)
            dist[s * nt + j] = sources.norms[row + s] + targets.norms[j] -
                               2 * dot_plain(sources.values.data() + (row + s) * stride,
                                             targets.values.data() + j * stride, stride);
#else
    // Each source fills its own stretch of nt entries, matching the layout of the vector code.
    for (int s = 0; s < 4; ++s) byte_distances_1(sources, row + s, targets, dist + s * nt);
#endif
}
