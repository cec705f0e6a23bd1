// Growth of a pair's verified groups: matches for keypoints left unmatched,
// vetted by the pair's geometry and by the similarity of the nearest groups.
#pragma once

#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "io/descriptor_neighbours.h"
#include "growth/growth_options.h"
#include "growth/pair_geometry.h"
#include "io/match_types.h"

// The similarity b = s R(theta) a + t that carries a group's first keypoints
// onto its second ones, fitted to their positions by least squares, with the
// group's typical keypoint scale ratio and orientation difference beside it.
struct group_similarity {
    double a = 1, b = 0, tx = 0, ty = 0;  // b_x = a x - b y + tx, b_y = b x + a y + ty
    double log_scale_ratio = 0;           // mean log(scale2 / scale1) of the keypoints
    double rotation = 0;                  // circular mean of ori2 - ori1 (radians)
    bool valid = false;                   // needs two members at distinct positions
};

group_similarity fit_group_similarity(const match_group& group, const feature_set& from, const feature_set& to);

// Whether the groups near a keypoint vouch for a match of it: one of the
// similarity_groups groups nearest to p (by their nearest member) carries p
// onto q within similarity_radius (when `position` is asked for), and its
// keypoints' scale ratio and orientation difference agree with q's within
// the options' tolerances.
class group_vouching {
public:
    group_vouching(const growth_options& opt, const std::vector<match_group>& groups, const feature_set& from,
                   const feature_set& to);
    // False when no group has a similarity, so that none can vouch.
    bool usable() const { return !members_.empty(); }
    // Not safe to call from several threads at once on one object.
    bool vouches(const feature& p, const feature& q, bool position) const;

private:
    struct member {
        double x, y;
        int group;
    };
    double radius2_, max_log_scale_, max_turn_;
    int consulted_;
    std::vector<member> members_;
    std::vector<group_similarity> similarities_;
    mutable std::vector<double> group_distance_;
    mutable std::vector<int> order_;
};

// Sum of squared differences of two zero-padded rows of small integers; exact
// in 32 bits under the table's bound, so any order of summation gives it.
inline std::int32_t row_distance(const std::int16_t* a, const std::int16_t* b, std::size_t stride) {
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (std::size_t k = 0; k < stride; k += 8) {
        const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(acc);
#else
    std::int32_t s = 0;
    for (std::size_t k = 0; k < stride; ++k) {
        const std::int32_t d = std::int32_t(a[k]) - std::int32_t(b[k]);
        s += d * d;
    }
    return s;
#endif
}

// Descriptors of whole numbers 0 ... 255 (SIFT's) as rows of bytes, zero-padded
// to a multiple of 16, half the memory of descriptor_table's rows.
struct byte_rows {
    std::size_t stride = 0;
    std::vector<std::uint8_t> values;
    const std::uint8_t* outside = nullptr;  // rows held elsewhere, in place of values

    // False, leaving the rows empty, unless every descriptor of the set has
    // `length` values that are all whole numbers 0 ... 255.
    bool pack(const feature_set& set, std::size_t length);
    // From `count` rows of `length` bytes, which are read where they are
    // when `length` is a multiple of 16 (and must then outlive these rows).
    void pack(const std::uint8_t* rows, std::size_t count, std::size_t length);
    const std::uint8_t* row(std::size_t i) const { return (outside ? outside : values.data()) + i * stride; }
    static std::size_t memory_bound(std::size_t n, std::size_t length) { return n * ((length + 15) / 16 * 16); }
};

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

// Squared L2 distances between descriptors, exact: integer arithmetic when
// every value is a small integer (SIFT), otherwise doubles summed in index order.
class descriptor_table {
public:
    descriptor_table(const feature_set& to, std::size_t length);
    bool usable() const { return usable_; }
    // The nearest and second-nearest keypoint of `to` to f, and their squared
    // distances; ties go to the lower index. second is -1 when `to` has one keypoint.
    void nearest_two(const feature& f, int& first, double& d_first, int& second, double& d_second) const;
    // nearest_two of four queries at once, the same results: each row of the
    // table is loaded once for the four.
    void nearest_two_4(const feature* const* queries, int* first, double* d_first, int* second,
                       double* d_second) const;
    // Squared distance between keypoint i of this table's set and keypoint j
    // of `other`'s, a table of the same descriptor length; the value
    // nearest_two finds for them.
    double distance(std::size_t i, const descriptor_table& other, std::size_t j) const;
    // An upper bound of memory_bytes() for n descriptors of this length.
    static std::size_t memory_bound(std::size_t n, std::size_t length) {
        return n * ((length + 7) / 8 * 8) * sizeof(std::int16_t);
    }

private:
    // Whether this table and `other` both hold integer rows of one stride
    // whose row_distance is exact.
    bool shares_integer_rows(const descriptor_table& other) const;
    const std::int16_t* row(std::size_t i) const { return values_.data() + i * stride_; }

    const feature_set& to_;
    std::size_t length_;
    bool usable_ = true;
    bool integer_ = false;
    double max_abs_ = 0;      // largest |value| in the table
    std::size_t stride_ = 0;  // length_ rounded up to 8, rows zero-padded
    std::vector<std::int16_t> values_;  // |to| x stride_, when integer_
};

// A proposed match and its squared descriptor distance.
struct growth_candidate {
    int from, to;
    double distance;
};

// The proposals of growth by the groups' similarities: for each keypoint of
// `from` matched by no kept match, its nearest keypoint of `to` when it
// passes the ratio test, is itself unmatched, agrees with the geometry and
// with the similarity of one of the nearest groups; with grow_both_ways the
// same from each unmatched keypoint of `to`. The nearest two keypoints come
// from `neighbours` when they fit these sets (descriptor_neighbours::fits
// with the length of from's first descriptor), else from a descriptor_table
// scan: the same results either way.
// With `bytes` given the sets need no descriptors of their own, but then
// only the recorded neighbours serve (no proposals without them).
std::vector<growth_candidate> similarity_candidates(const growth_options& opt, const feature_set& from,
                                                    const feature_set& to,
                                                    const std::vector<match_group>& kept_groups,
                                                    const pair_geometry& geometry,
                                                    const descriptor_neighbours* neighbours = nullptr,
                                                    const pair_descriptor_bytes& bytes = pair_descriptor_bytes());

// The candidates taken one-to-one on both sides, beside the keypoints already
// used (which it marks): conflicts go to the smaller descriptor distance,
// then the lower indices. In ascending order of the keypoint of `from`;
// sorts `candidates`.
match_group take_one_to_one(std::vector<growth_candidate>& candidates, std::vector<bool>& used_from,
                            std::vector<bool>& used_to);

// Per keypoint of a set of n: whether a match of the groups uses it (as
// `first` or as `second`).
std::vector<bool> used_keypoints(const std::vector<match_group>& groups, std::size_t n, bool first);

// The similarity candidates beside the kept groups (which must be
// one-to-one), taken one-to-one.
match_group grow_matches(const growth_options& opt, const feature_set& from, const feature_set& to,
                         const std::vector<match_group>& kept_groups, const pair_geometry& geometry,
                         const descriptor_neighbours* neighbours = nullptr,
                         const pair_descriptor_bytes& bytes = pair_descriptor_bytes());
