/*
 * Computes squared distances between descriptors of whole numbers from 0 to 255, for one or four
 * sources against all targets. Packing comes first: it pads the rows to a multiple of 16 bytes and
 * stores their squared norms. interleave_as_targets is an optional second step for the target set,
 * and byte_distances_4 chooses its kernel by what that step left behind. The paths add up the same
 * integers, so they agree exactly. Sources and targets must be packed with the same row length.
 */
#include "matcher/byte_descriptors.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PELLANOR_BYTES_AVX2 1
#endif

namespace {

constexpr std::size_t kGroupRows = 8;      // rows side by side in one vector
constexpr std::size_t kGroupsAtOnce = 2;   // groups one sweep of the kernel meets

#if defined(PELLANOR_BYTES_AVX2)
// Asked of the processor at run time. The kernels carry their own target attributes, so the rest
// of the program needs no AVX2 and also runs where it is missing.
const bool bytes_have_avx2 = __builtin_cpu_supports("avx2");
// avx512vl is needed as well, because the kernel uses the byte dot product on 256-bit vectors.
const bool bytes_have_vnni =
    bytes_have_avx2 && __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl");
#else
const bool bytes_have_avx2 = false;
const bool bytes_have_vnni = false;
#endif

}  // namespace

// Rearranges packed rows so that one load brings the same few values of 8 targets. Call it after
// packing, and again after packing anew, since packing empties the interleaved copy. Without AVX2
// it leaves that copy empty, which sends byte_distances_4 down its other path. count keeps the
// number of real rows; the padding rows are zero.
void interleave_as_targets(byte_descriptors& out) {
    out.interleaved.clear();
    out.sums.clear();
    out.quads = false;
    if (!bytes_have_avx2) return;
    // Rounds up to whole groups of 8 and then to an even number of groups: 20 rows need 3 groups
    // and get 4, that is 32 lanes, of which 12 are padding.
    std::size_t groups = (out.count + kGroupRows - 1) / kGroupRows;
    groups = (groups + kGroupsAtOnce - 1) / kGroupsAtOnce * kGroupsAtOnce;
    if (bytes_have_vnni && out.stride % 16 == 0) {
        const std::size_t quads = out.stride / 4;
        // Tells byte_distances_4 which of the two layouts the bytes have; reading one as the other
        // would give wrong distances.
        out.quads = true;
        out.interleaved.assign(groups * quads * 4 * kGroupRows, 0);
        out.sums.assign(groups * kGroupRows, 0);
        for (std::size_t j = 0; j < out.count; ++j) {
            // Row j goes to group j / 8, lane j % 8, and its quads lie 32 bytes apart. With a
            // stride of 16, a group takes 128 bytes, so quad 1 of row 10 starts at 128 + 8 + 32 =
            // 168.
            const std::uint8_t* row = out.values.data() + j * out.stride;
            std::uint8_t* lane =
                out.interleaved.data() + (j / kGroupRows) * quads * 4 * kGroupRows + 4 * (j % kGroupRows);
            std::int32_t sum = 0;
            for (std::size_t q = 0; q < quads; ++q)
                for (int v = 0; v < 4; ++v) {
                    lane[q * 4 * kGroupRows + v] = row[4 * q + v];
                    sum += row[4 * q + v];
                }
            // The VNNI kernel needs the sum of each target's values to undo its shift by 128.
            out.sums[j] = sum;
        }
        // The kernels load norms 8 at a time up to the last padded lane, so the array must reach
        // that far. The distance functions still go by count.
        out.norms.resize(groups * kGroupRows, 0);
        return;
    }
    // The AVX2 layout works with pairs of values, 16 bytes apart within a lane. With a stride of
    // 16, pair 1 of row 10 starts at 128 + 4 + 16 = 148.
    const std::size_t pairs = out.stride / 2;
    out.interleaved.assign(groups * pairs * 2 * kGroupRows, 0);
    for (std::size_t j = 0; j < out.count; ++j) {
        const std::uint8_t* row = out.values.data() + j * out.stride;
        std::uint8_t* lane = out.interleaved.data() + (j / kGroupRows) * pairs * 2 * kGroupRows + 2 * (j % kGroupRows);
        for (std::size_t p = 0; p < pairs; ++p) {
            lane[p * 2 * kGroupRows] = row[2 * p];
            lane[p * 2 * kGroupRows + 1] = row[2 * p + 1];
        }
    }
    out.norms.resize(groups * kGroupRows, 0);
}

// Returns false when the descriptors cannot be held exactly as bytes: more than 256 values, or a
// value that is negative, above 255, fractional or NaN. out is then partly filled and must not be
// used. Each descriptor has to hold at least D values.
bool pack_byte_descriptors(const feature_set& set, std::size_t D, byte_descriptors& out) {
    if (D > 256) return false;
    out.count = set.size();
    // 20 values give a stride of 32. The padding is zero, so it adds nothing to a norm or dot
    // product, and the vector loops can read whole blocks of 16.
    out.stride = (D + 15) / 16 * 16;
    out.values.assign(out.count * out.stride, 0);
    out.norms.assign(out.count, 0);
    for (std::size_t i = 0; i < out.count; ++i) {
        const double* v = set[i].descr.data();
        std::uint8_t* row = out.values.data() + i * out.stride;
        std::int32_t norm = 0;
        for (std::size_t k = 0; k < D; ++k) {
            const double x = v[k];
            // Written as a negated range so that NaN, for which each comparison is false, is
            // refused too. The test comes before the cast, which is undefined for values out of
            // range.
            if (!(x >= 0.0 && x <= 255.0) || x != std::floor(x)) return false;
            row[k] = static_cast<std::uint8_t>(x);
            norm += static_cast<std::int32_t>(row[k]) * row[k];
        }
        out.norms[i] = norm;
    }
    // An interleaved copy from an earlier use of out would no longer fit the new rows; empty, it
    // is not used.
    out.interleaved.clear();
    return true;
}

// The same packing for rows that are bytes already and lie one after another, length values each,
// so no value has to be checked.
void pack_byte_rows(const std::uint8_t* rows, std::size_t count, std::size_t length, byte_descriptors& out) {
    out.count = count;
    out.stride = (length + 15) / 16 * 16;
    out.values.assign(count * out.stride, 0);
    out.norms.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* row = out.values.data() + i * out.stride;
        std::int32_t norm = 0;
        for (std::size_t k = 0; k < length; ++k) {
            row[k] = rows[i * length + k];
            norm += static_cast<std::int32_t>(row[k]) * row[k];
        }
        out.norms[i] = norm;
    }
    out.interleaved.clear();
}

// |a - b|^2 = |a|^2 + |b|^2 - 2 a.b: one multiply-add per value instead of a
// subtraction and a multiply-add. Every term is an integer below 2^31.
namespace {

std::int32_t dot_plain(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    // At most 256 x 255 x 255 = 16646400 for the longest row that pack_byte_descriptors accepts,
    // far below the limit of 32 bits.
    std::int32_t s = 0;
    for (std::size_t k = 0; k < n; ++k) s += static_cast<std::int32_t>(a[k]) * b[k];
    return s;
}

#if defined(__SSE2__)
// Four sums of pairs of dot-product lanes into one vector: (hsum a, hsum b, hsum c, hsum d).
inline __m128i hsum4(__m128i a, __m128i b, __m128i c, __m128i d) {
    // Interleaves the lanes so that plain vertical additions do the horizontal sums; two rounds of
    // additions leave one total per input, in the order of the inputs.
    const __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
    const __m128i ab = _mm_add_epi32(ab_lo, ab_hi);  // a0+a2 b0+b2 a1+a3 b1+b3
    const __m128i cd = _mm_add_epi32(cd_lo, cd_hi);
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));  // a b c d
}
#endif

}  // namespace

// Fills dist with one distance per target. For a = (3, 4) and b = (1, 2) this is 25 + 5 - 2 x 11 =
// 8, the same as 2^2 + 2^2.
void byte_distances_1(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist) {
    const std::size_t stride = sources.stride;
    const std::uint8_t* a = sources.values.data() + row * stride;
    const std::int32_t na = sources.norms[row];
    // Goes by count, as norms may be longer after interleave_as_targets.
    for (std::size_t j = 0; j < targets.count; ++j)
        dist[j] = na + targets.norms[j] - 2 * dot_plain(a, targets.values.data() + j * stride, stride);
}

#if defined(PELLANOR_BYTES_AVX2)
namespace {

// Four sources against two groups of 8 targets per sweep: each pair of a
// source's values, broadcast, meets the same pair of 8 targets at once, so
// that the 8 accumulators hold whole dot products and need no horizontal
// sums. The same integers as the plain sums, so the same distances.
__attribute__((target("avx2"))) void byte_distances_4_avx2(const byte_descriptors& sources, std::size_t row,
                                                           const byte_descriptors& targets, std::int32_t* dist) {
    const std::size_t pairs = sources.stride / 2;  // at most 128
    const std::size_t nt = targets.count;
    const std::size_t group_values = pairs * 2 * kGroupRows;
    alignas(32) std::int32_t source_pairs[4][128];
    // Packs two neighbouring values of a source into the 16-bit halves of one integer, so that a
    // broadcast repeats the pair for each of the 8 targets: 3 and 5 become 3 + 5 x 65536 = 327683.
    for (int s = 0; s < 4; ++s) {
        const std::uint8_t* a = sources.values.data() + (row + s) * sources.stride;
        for (std::size_t p = 0; p < pairs; ++p)
            source_pairs[s][p] = static_cast<std::int32_t>(a[2 * p] | (static_cast<std::uint32_t>(a[2 * p + 1]) << 16));
    }
    __m256i na[4];
    for (int s = 0; s < 4; ++s) na[s] = _mm256_set1_epi32(sources.norms[row + s]);
    // Padding made the number of groups even, so this divides without a remainder and the last
    // sweep also has two full groups to read.
    const std::size_t sweeps = targets.interleaved.size() / (kGroupsAtOnce * group_values);
    for (std::size_t w = 0; w < sweeps; ++w) {
        const std::uint8_t* t0 = targets.interleaved.data() + w * kGroupsAtOnce * group_values;
        const std::uint8_t* t1 = t0 + group_values;
        // Named by source and then by group: a21 gathers the dot products of source 2 with the
        // second group's 8 targets.
        __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00, a31 = a00;
        for (std::size_t p = 0; p < pairs; ++p) {
            const __m256i b0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t0 + p * 2 * kGroupRows)));
            const __m256i b1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t1 + p * 2 * kGroupRows)));
            __m256i a = _mm256_set1_epi32(source_pairs[0][p]);
            // madd multiplies the 16-bit values and adds the two products of a pair into the
            // 32-bit lane of their target. Each pair gives at most 2 x 255 x 255 = 130050, so
            // nothing overflows.
            a00 = _mm256_add_epi32(a00, _mm256_madd_epi16(a, b0));
            a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(a, b1));
            a = _mm256_set1_epi32(source_pairs[1][p]);
            a10 = _mm256_add_epi32(a10, _mm256_madd_epi16(a, b0));
            a11 = _mm256_add_epi32(a11, _mm256_madd_epi16(a, b1));
            a = _mm256_set1_epi32(source_pairs[2][p]);
            a20 = _mm256_add_epi32(a20, _mm256_madd_epi16(a, b0));
            a21 = _mm256_add_epi32(a21, _mm256_madd_epi16(a, b1));
            a = _mm256_set1_epi32(source_pairs[3][p]);
            a30 = _mm256_add_epi32(a30, _mm256_madd_epi16(a, b0));
            a31 = _mm256_add_epi32(a31, _mm256_madd_epi16(a, b1));
        }
        const __m256i dots[4][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};
        const std::size_t j = w * kGroupsAtOnce * kGroupRows;
        // False just for a last sweep that has padding lanes. With 20 targets, the sweep at j = 16
        // would end at 32.
        const bool whole = j + kGroupsAtOnce * kGroupRows <= nt;
        alignas(32) std::int32_t tail[kGroupsAtOnce * kGroupRows];
        for (int s = 0; s < 4; ++s) {
            for (std::size_t h = 0; h < kGroupsAtOnce; ++h) {
                const __m256i nb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(targets.norms.data() + j + h * kGroupRows));
                // Adding the dot products to themselves doubles them, which completes |a|^2 +
                // |b|^2 - 2 a.b for 8 targets at once.
                const __m256i d = _mm256_sub_epi32(_mm256_add_epi32(na[s], nb), _mm256_add_epi32(dots[s][h], dots[s][h]));
                std::int32_t* to = whole ? dist + s * nt + j + h * kGroupRows : tail + h * kGroupRows;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), d);
            }
            // Storing straight into dist would run over the start of the next source's row, or
            // past the end for the last source. The results go through tail and the real targets
            // alone are copied: 4 of 16 in the example of 20.
            if (!whole)
                for (std::size_t k = 0; j + k < nt; ++k) dist[s * nt + j + k] = tail[k];
        }
    }
}

// The same with byte dot products: each quad of a source's values, moved to
// signed bytes by -128, meets the same quad of 8 targets in one instruction;
// a.b = sum (a - 128) b + 128 sum b, the same integers again.
__attribute__((target("avx2,avx512vnni,avx512vl"))) void byte_distances_4_vnni(const byte_descriptors& sources,
                                                                              std::size_t row,
                                                                              const byte_descriptors& targets,
                                                                              std::int32_t* dist) {
    const std::size_t quads = sources.stride / 4;  // at most 64
    const std::size_t nt = targets.count;
    const std::size_t group_values = quads * 4 * kGroupRows;
    alignas(32) std::int32_t source_quads[4][64];
    for (int s = 0; s < 4; ++s) {
        const std::uint8_t* a = sources.values.data() + (row + s) * sources.stride;
        // Moves each value down by 128 to fit a signed byte and packs four of them, the first in
        // the lowest byte as in the targets' layout. 130 becomes 2, and 5 becomes -123, stored as
        // 133.
        for (std::size_t q = 0; q < quads; ++q) {
            std::uint32_t packed = 0;
            for (int v = 0; v < 4; ++v)
                packed |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(a[4 * q + v] - 128)) << (8 * v);
            source_quads[s][q] = static_cast<std::int32_t>(packed);
        }
    }
    __m256i na[4];
    for (int s = 0; s < 4; ++s) na[s] = _mm256_set1_epi32(sources.norms[row + s]);
    const __m256i offset = _mm256_set1_epi32(128);
    const std::size_t sweeps = targets.interleaved.size() / (kGroupsAtOnce * group_values);
    for (std::size_t w = 0; w < sweeps; ++w) {
        const std::uint8_t* t0 = targets.interleaved.data() + w * kGroupsAtOnce * group_values;
        const std::uint8_t* t1 = t0 + group_values;
        __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00, a31 = a00;
        for (std::size_t q = 0; q < quads; ++q) {
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t0 + q * 4 * kGroupRows));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + q * 4 * kGroupRows));
            __m256i a = _mm256_set1_epi32(source_quads[0][q]);
            // The order of the arguments matters: the second operand is read as unsigned bytes and
            // the third as signed, so the targets stay as they are and the shifted source comes
            // last.
            a00 = _mm256_dpbusd_epi32(a00, b0, a);
            a01 = _mm256_dpbusd_epi32(a01, b1, a);
            a = _mm256_set1_epi32(source_quads[1][q]);
            a10 = _mm256_dpbusd_epi32(a10, b0, a);
            a11 = _mm256_dpbusd_epi32(a11, b1, a);
            a = _mm256_set1_epi32(source_quads[2][q]);
            a20 = _mm256_dpbusd_epi32(a20, b0, a);
            a21 = _mm256_dpbusd_epi32(a21, b1, a);
            a = _mm256_set1_epi32(source_quads[3][q]);
            a30 = _mm256_dpbusd_epi32(a30, b0, a);
            a31 = _mm256_dpbusd_epi32(a31, b1, a);
        }
        const __m256i shifted[4][2] = {{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}};
        const std::size_t j = w * kGroupsAtOnce * kGroupRows;
        const bool whole = j + kGroupsAtOnce * kGroupRows <= nt;
        alignas(32) std::int32_t tail[kGroupsAtOnce * kGroupRows];
        for (int s = 0; s < 4; ++s) {
            for (std::size_t h = 0; h < kGroupsAtOnce; ++h) {
                const std::size_t at = j + h * kGroupRows;
                const __m256i nb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(targets.norms.data() + at));
                const __m256i sb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(targets.sums.data() + at));
                // Gives back what the shift took away. For one value a = 130 and b = 2, the
                // shifted product is 2 x 2 = 4, and 128 x 2 = 256 brings it to 260 = 130 x 2.
                const __m256i dot = _mm256_add_epi32(shifted[s][h], _mm256_mullo_epi32(sb, offset));
                const __m256i d = _mm256_sub_epi32(_mm256_add_epi32(na[s], nb), _mm256_add_epi32(dot, dot));
                std::int32_t* to = whole ? dist + s * nt + at : tail + h * kGroupRows;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), d);
            }
            // As in the AVX2 kernel, padding lanes must not reach dist.
            if (!whole)
                for (std::size_t k = 0; j + k < nt; ++k) dist[s * nt + j + k] = tail[k];
        }
    }
}

}  // namespace
#endif

// Fills dist with four rows of targets.count distances, source row + s starting at s *
// targets.count. Rows row to row + 3 must exist in sources; byte_distances_1 serves what is left
// over when the number of sources is no multiple of 4.
void byte_distances_4(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist) {
    const std::size_t stride = sources.stride;
    const std::size_t nt = targets.count;
#if defined(PELLANOR_BYTES_AVX2)
    // A filled interleaved copy means that interleave_as_targets ran and found AVX2, and quads is
    // set just when VNNI was found too, so no kernel runs on a processor without its instructions.
    // The limit of 256 is what the kernels' local arrays hold.
    if (bytes_have_avx2 && !targets.interleaved.empty() && stride % 16 == 0 && stride <= 256) {
        if (targets.quads)
            byte_distances_4_vnni(sources, row, targets, dist);
        else
            byte_distances_4_avx2(sources, row, targets, dist);
        return;
    }
#endif
#if defined(__SSE2__)
    // The four sources widened to 16 bits once; each target row is widened as it
    // is loaded and meets all four.
    const std::size_t chunks = stride / 8;
    // Room for 256 values per source, the longest row that pack_byte_descriptors accepts.
    alignas(16) std::int16_t wide[4][256];
    for (int s = 0; s < 4; ++s) {
        const std::uint8_t* a = sources.values.data() + (row + s) * stride;
        for (std::size_t k = 0; k < stride; ++k) wide[s][k] = a[k];
    }
    const __m128i zero = _mm_setzero_si128();
    // Lane s belongs to source s, the same order in which hsum4 is given the sums below.
    __m128i norms_a = _mm_setr_epi32(sources.norms[row], sources.norms[row + 1], sources.norms[row + 2],
                                     sources.norms[row + 3]);
    std::size_t j = 0;
    for (; j + 2 <= nt; j += 2) {
        const std::uint8_t* b0 = targets.values.data() + j * stride;
        const std::uint8_t* b1 = b0 + stride;
        __m128i s00 = zero, s10 = zero, s20 = zero, s30 = zero;
        __m128i s01 = zero, s11 = zero, s21 = zero, s31 = zero;
        // Each step covers two chunks of 8 because one load brings 16 bytes; strides that are
        // multiples of 16 keep it within the row.
        for (std::size_t c = 0; c < chunks; c += 2) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b0 + 8 * c));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b1 + 8 * c));
            for (int h = 0; h < 2; ++h) {
                // Unpacking with zero widens bytes to 16 bits without a sign, the low 8 for h = 0
                // and the high 8 for h = 1. k then points at the same 8 values of the sources.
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
        // One target's norm is repeated for the four sources, the reverse of the AVX2 kernels,
        // where one source's norm is repeated for 8 targets.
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
    // An odd number of targets leaves one over, which is done with plain sums and gives the same
    // integers.
    for (; j < nt; ++j)
        for (int s = 0; s < 4; ++s)
            dist[s * nt + j] = sources.norms[row + s] + targets.norms[j] -
                               2 * dot_plain(sources.values.data() + (row + s) * stride,
                                             targets.values.data() + j * stride, stride);
#else
    for (int s = 0; s < 4; ++s) byte_distances_1(sources, row + s, targets, dist + s * nt);
#endif
}
