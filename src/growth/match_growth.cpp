/*
 * Adds matches to a pair's kept groups by growing outward from them. Each group is reduced to a
 * similarity transform, each unmatched keypoint gets its nearest two descriptors, and a pairing is
 * proposed when it passes the ratio test, agrees with the pair's geometry and fits a nearby
 * group's similarity. The proposals then go closest first into a one-to-one set. Descriptor
 * distances stay squared throughout; they are summed in integers when the values and length permit
 * and in doubles otherwise, with a vector path that handles four queries at a time.
 */
#include "growth/match_growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The AVX2 scan is compiled in without the whole file being built for AVX2: its functions carry a
// target attribute, and have_avx2 decides at run time whether they are called.
#define PELLANOR_GROWTH_AVX2 1
#endif

namespace {

const double pi = 3.14159265358979323846;

// Brings an angle into [-pi, pi]. fmod leaves a value strictly between -2 pi and 2 pi, so one
// correction is enough: 3.5 pi becomes 1.5 pi, then -0.5 pi.
double wrap_angle(double a) {
    a = std::fmod(a, 2 * pi);
    if (a > pi) a -= 2 * pi;
    if (a < -pi) a += 2 * pi;
    return a;
}

point_match positions(const feature& a, const feature& b) {
    return point_match{static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(b.x),
                       static_cast<double>(b.y)};
}

// Fitting, vouching and the used flags skip a match that fails this test, so a bad index costs
// that match and not its group.
bool in_range(const feature_match_track& m, const feature_set& from, const feature_set& to) {
    return m.first >= 0 && static_cast<std::size_t>(m.first) < from.size() && m.second >= 0 &&
           static_cast<std::size_t>(m.second) < to.size();
}

// Values that fit a 32-bit integer sum of squares exactly: small integers.
bool small_integer(double v) { return std::fabs(v) <= 16383.0 && v == std::floor(v); }


}  // namespace

// Least-squares fit of x' = a x - b y + tx, y' = b x + a y + ty, in two passes: centroids first,
// then products of the centred positions. For (0,0), (2,0) going to (0,0), (0,4), sxx is 2, sa is
// 0 and sb is 4, so a = 0 and b = 2: a quarter turn at twice the size.
group_similarity fit_group_similarity(const match_group& group, const feature_set& from, const feature_set& to) {
    group_similarity s;
    double mx1 = 0, my1 = 0, mx2 = 0, my2 = 0, log_ratio = 0, sin_sum = 0, cos_sum = 0;
    int n = 0;
    for (const feature_match_track& m : group) {
        if (!in_range(m, from, to)) continue;
        const feature& p = from[m.first];
        const feature& q = to[m.second];
        mx1 += p.x;
        my1 += p.y;
        mx2 += q.x;
        my2 += q.y;
        // Ratios are averaged as logarithms so that growing and shrinking weigh alike: 2 and 0.5
        // average to 1, not 1.25.
        if (p.scale > 0 && q.scale > 0) log_ratio += std::log(static_cast<double>(q.scale) / p.scale);
        // Orientation differences are summed as unit vectors because angles wrap: 3.1 and -3.1
        // should average to about pi, while their plain mean is 0.
        const double d = static_cast<double>(q.ori) - static_cast<double>(p.ori);
        sin_sum += std::sin(d);
        cos_sum += std::cos(d);
        ++n;
    }
    // A single match fixes a translation but neither scale nor rotation.
    if (n < 2) return s;
    mx1 /= n;
    my1 /= n;
    mx2 /= n;
    my2 /= n;
    double sxx = 0, sa = 0, sb = 0;
    for (const feature_match_track& m : group) {
        if (!in_range(m, from, to)) continue;
        const double px = from[m.first].x - mx1, py = from[m.first].y - my1;
        const double qx = to[m.second].x - mx2, qy = to[m.second].y - my2;
        sxx += px * px + py * py;
        sa += px * qx + py * qy;
        sb += px * qy - py * qx;
    }
    // The spread is zero when all the first image's keypoints coincide, and dividing by it would
    // be meaningless; the negated test also stops on NaN.
    if (!(sxx > 0)) return s;
    s.a = sa / sxx;
    s.b = sb / sxx;
    // The translation carries one centroid onto the other, so it can only be computed once a and b
    // are known.
    s.tx = mx2 - (s.a * mx1 - s.b * my1);
    s.ty = my2 - (s.b * mx1 + s.a * my1);
    s.log_scale_ratio = log_ratio / n;
    s.rotation = std::atan2(sin_sum, cos_sum);
    // With a and b both zero the transform would send every point to one place, as when the second
    // image's keypoints all coincide.
    s.valid = std::isfinite(s.a) && std::isfinite(s.b) && (s.a != 0 || s.b != 0);
    return s;
}

// Copies the descriptors into one block of 16-bit rows when that loses nothing; otherwise the
// scans read the original doubles. A single descriptor of another length makes the whole table
// unusable, while a single fractional or large value only gives up the integer rows.
descriptor_table::descriptor_table(const feature_set& to, std::size_t length) : to_(to), length_(length) {
    integer_ = true;
    for (const feature& f : to) {
        if (f.descr.size() != length) {
            usable_ = false;
            return;
        }
        for (double v : f.descr)
            if (!small_integer(v)) integer_ = false;
    }
    // D squared differences of values up to 16383 each fit 31 bits only for
    // short descriptors; SIFT's 0..255 always do.
    if (integer_) {
        for (const feature& f : to)
            for (double v : f.descr) max_abs_ = std::max(max_abs_, std::fabs(v));
        // A difference is at most twice the largest magnitude. With 128 values up to 255 the sum
        // is at most 128 * 510^2 = 33292800, which fits; at magnitude 16383 only two values would.
        integer_ = static_cast<double>(length) * (2 * max_abs_) * (2 * max_abs_) <= 2147483647.0;
    }
    if (!integer_) return;
    // Rows are padded to a multiple of 8, one SSE2 register of 16-bit values: length 130 takes
    // 136. The padding is zero in rows and queries alike, so it adds nothing to a distance.
    stride_ = (length + 7) / 8 * 8;
    values_.assign(to.size() * stride_, 0);
    for (std::size_t j = 0; j < to.size(); ++j)
        for (std::size_t k = 0; k < length; ++k) values_[j * stride_ + k] = static_cast<std::int16_t>(to[j].descr[k]);
}

// Scans every row for the smallest and second-smallest squared distance. A missing neighbour is
// reported as index -1 at infinite distance, which is also the answer for both when the query's
// length is wrong or the table is unusable.
void descriptor_table::nearest_two(const feature& f, int& first, double& d_first, int& second,
                                   double& d_second) const {
    first = second = -1;
    d_first = d_second = std::numeric_limits<double>::infinity();
    if (!usable_ || f.descr.size() != length_) return;
    // Decided per query: one whose values do not suit the integer rows is compared in doubles,
    // without affecting later queries.
    bool integer_query = integer_;
    std::vector<std::int16_t> q;
    if (integer_query) {
        double max_abs = 0;
        for (double v : f.descr) {
            if (!small_integer(v)) integer_query = false;
            max_abs = std::max(max_abs, std::fabs(v));
        }
        if (integer_query) {
            // The bound must hold for the query's values too.
            const double m = std::max(max_abs, max_abs_);
            integer_query = static_cast<double>(length_) * (2 * m) * (2 * m) <= 2147483647.0;
        }
        if (integer_query) {
            q.assign(stride_, 0);
            for (std::size_t k = 0; k < length_; ++k) q[k] = static_cast<std::int16_t>(f.descr[k]);
        }
    }
    for (std::size_t j = 0; j < to_.size(); ++j) {
        double d;
        if (integer_query) {
            d = row_distance(q.data(), values_.data() + j * stride_, stride_);
        } else {
            d = 0;
            for (std::size_t k = 0; k < length_; ++k) {
                const double diff = f.descr[k] - to_[j].descr[k];
                d += diff * diff;
            }
        }
        // An equal distance does not displace the nearest but can become the second. Distances 9,
        // 4, 4 end with rows 1 and 2, both at 4, so duplicate descriptors fail a ratio test below
        // 1 instead of hiding each other.
        if (d < d_first) {
            second = first;
            d_second = d_first;
            first = static_cast<int>(j);
            d_first = d;
        } else if (d < d_second) {
            second = static_cast<int>(j);
            d_second = d;
        }
    }
}

// Succeeds only if every descriptor has this length and holds whole numbers from 0 to 255; on
// failure no rows are kept, so the caller must use another form. An empty set succeeds.
bool byte_rows::pack(const feature_set& set, std::size_t length) {
    outside = nullptr;
    stride = (length + 15) / 16 * 16;
    values.assign(set.size() * stride, 0);
    for (std::size_t i = 0; i < set.size(); ++i) {
        const std::vector<double>& d = set[i].descr;
        if (d.size() != length) break;
        std::uint8_t* r = values.data() + i * stride;
        for (std::size_t k = 0; k < length; ++k) {
            // Written as a negation so that NaN is refused too, before the cast to a byte.
            if (!(d[k] >= 0.0 && d[k] <= 255.0) || d[k] != std::floor(d[k])) {
                values.clear();
                return false;
            }
            r[k] = static_cast<std::uint8_t>(d[k]);
        }
        // Success is declared at the last row, so reaching the code after the loop means either a
        // length mismatch or an empty set.
        if (i + 1 == set.size()) return true;
    }
    values.clear();
    return set.empty();
}

// Rows whose length is already a multiple of 16 are used in place, so the caller's memory must
// outlive this object's use of them. Other lengths are copied into zero-padded rows, 100 bytes
// taking 112.
void byte_rows::pack(const std::uint8_t* rows, std::size_t count, std::size_t length) {
    stride = (length + 15) / 16 * 16;
    if (stride == length) {
        values.clear();
        outside = rows;
        return;
    }
    outside = nullptr;
    values.assign(count * stride, 0);
    for (std::size_t i = 0; i < count; ++i) std::copy(rows + i * length, rows + (i + 1) * length, values.data() + i * stride);
}

// A difference here mixes values of both tables, so the overflow bound is tested at the larger of
// the two maxima, and equal strides let the padded rows be walked together.
bool descriptor_table::shares_integer_rows(const descriptor_table& other) const {
    const double m = std::max(max_abs_, other.max_abs_);
    return integer_ && other.integer_ && stride_ == other.stride_ &&
           static_cast<double>(length_) * (2 * m) * (2 * m) <= 2147483647.0;
}

// Squared distance between row i here and row j of the other table. Indices are not checked, and
// the double path reads length_ values from both descriptors, so both tables must be made for the
// same length.
double descriptor_table::distance(std::size_t i, const descriptor_table& other, std::size_t j) const {
    if (shares_integer_rows(other)) return row_distance(row(i), other.row(j), stride_);
    const std::vector<double>& a = to_[i].descr;
    const std::vector<double>& b = other.to_[j].descr;
    double d = 0;
    for (std::size_t k = 0; k < length_; ++k) {
        const double diff = a[k] - b[k];
        d += diff * diff;
    }
    return d;
}

namespace {

// Running nearest two of one query; strict comparisons keep the lower index on ties.
struct nearest_pair {
    // The starting distances are 64-bit maxima, so any 32-bit sum is smaller and the first row
    // seen is always taken.
    int first = -1, second = -1;
    std::int64_t d_first = std::numeric_limits<std::int64_t>::max(), d_second = d_first;
    void see(int j, std::int64_t d) {
        if (d < d_first) {
            second = first, d_second = d_first;
            first = j, d_first = d;
        } else if (d < d_second) {
            second = j, d_second = d;
        }
    }
};

// Adds the four lanes by swapping halves, then neighbours: 1, 2, 3, 4 becomes 4, 6, 4, 6 and then
// 10 in each lane. The table's bound keeps the total within a signed 32-bit value.
inline std::int32_t hsum(__m128i s) {
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// Four zero-padded queries (stride a multiple of 8) against every row.
void scan_4_sse2(const std::int16_t* q, const std::int16_t* rows, std::size_t count, std::size_t stride,
                 nearest_pair* out) {
    // Rows form the outer loop so that each is loaded once for all four queries; going upward also
    // gives ties to the lower index.
    for (std::size_t j = 0; j < count; ++j) {
        const std::int16_t* b = rows + j * stride;
        __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t k = 0; k < stride; k += 8) {
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
            const __m128i d0 = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k)), r);
            const __m128i d1 = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + stride + k)), r);
            const __m128i d2 = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2 * stride + k)), r);
            const __m128i d3 = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 3 * stride + k)), r);
            // madd squares eight 16-bit differences and adds them in pairs into four 32-bit sums.
            // Values within 16383 differ by at most 32766, so the 16-bit subtraction cannot wrap.
            s0 = _mm_add_epi32(s0, _mm_madd_epi16(d0, d0));
            s1 = _mm_add_epi32(s1, _mm_madd_epi16(d1, d1));
            s2 = _mm_add_epi32(s2, _mm_madd_epi16(d2, d2));
            s3 = _mm_add_epi32(s3, _mm_madd_epi16(d3, d3));
        }
        const int jj = static_cast<int>(j);
        out[0].see(jj, hsum(s0));
        out[1].see(jj, hsum(s1));
        out[2].see(jj, hsum(s2));
        out[3].see(jj, hsum(s3));
    }
}

#if defined(PELLANOR_GROWTH_AVX2)
// The same on 16 values a step (stride a multiple of 16).
__attribute__((target("avx2"))) inline __m128i fold(__m256i a) {
    // Adds the upper half of the register to the lower, leaving four lanes for hsum.
    return _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}

// To be called only when have_avx2 is true, since the instructions fault on other processors. The
// stride must be a multiple of 16: with 136 the last step would read 8 values past the row.
__attribute__((target("avx2"))) void scan_4_avx2(const std::int16_t* q, const std::int16_t* rows, std::size_t count,
                                                 std::size_t stride, nearest_pair* out) {
    for (std::size_t j = 0; j < count; ++j) {
        const std::int16_t* b = rows + j * stride;
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t k = 0; k < stride; k += 16) {
            const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
            const __m256i d0 = _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k)), r);
            const __m256i d1 =
                _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + stride + k)), r);
            const __m256i d2 =
                _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2 * stride + k)), r);
            const __m256i d3 =
                _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 3 * stride + k)), r);
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(d0, d0));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(d1, d1));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(d2, d2));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(d3, d3));
        }
        const int jj = static_cast<int>(j);
        out[0].see(jj, hsum(fold(s0)));
        out[1].see(jj, hsum(fold(s1)));
        out[2].see(jj, hsum(fold(s2)));
        out[3].see(jj, hsum(fold(s3)));
    }
}
const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

// Gives each query the same answer as nearest_two, in arrays of four. One unsuitable query sends
// all four down the single path.
void descriptor_table::nearest_two_4(const feature* const* queries, int* first, double* d_first, int* second,
                                     double* d_second) const {
    // The batch takes integer queries under the table's bound; any other goes
    // through nearest_two, and so do all four off SSE2.
    bool batch = integer_ && usable_;
    for (int t = 0; t < 4 && batch; ++t) {
        const feature& f = *queries[t];
        if (f.descr.size() != length_) {
            batch = false;
            break;
        }
        double max_abs = 0;
        for (double v : f.descr) {
            if (!small_integer(v)) batch = false;
            max_abs = std::max(max_abs, std::fabs(v));
        }
        const double m = std::max(max_abs, max_abs_);
        if (!(static_cast<double>(length_) * (2 * m) * (2 * m) <= 2147483647.0)) batch = false;
    }
#if !defined(__SSE2__)
    batch = false;
#endif
    if (!batch) {
        for (int t = 0; t < 4; ++t) nearest_two(*queries[t], first[t], d_first[t], second[t], d_second[t]);
        return;
    }
#if defined(__SSE2__)
    std::size_t stride = stride_;
    const std::int16_t* rows = values_.data();
#if defined(PELLANOR_GROWTH_AVX2)
    // A stride of 128 takes the 16-wide scan; 136 leaves a remainder of 8 and takes the SSE2 one.
    const bool wide = have_avx2 && stride_ % 16 == 0;
#endif
    // The four queries lie back to back, each padded with zeros to the table's stride, which is
    // the layout the scans index by.
    std::vector<std::int16_t> q(4 * stride, 0);
    for (int t = 0; t < 4; ++t)
        for (std::size_t k = 0; k < length_; ++k) q[t * stride + k] = static_cast<std::int16_t>(queries[t]->descr[k]);
    nearest_pair near[4];
#if defined(PELLANOR_GROWTH_AVX2)
    if (wide)
        scan_4_avx2(q.data(), rows, to_.size(), stride, near);
    else
#endif
        scan_4_sse2(q.data(), rows, to_.size(), stride, near);
    const double inf = std::numeric_limits<double>::infinity();
    for (int t = 0; t < 4; ++t) {
        first[t] = near[t].first;
        second[t] = near[t].second;
        // Turns the integer maximum that stands for no neighbour into the infinity that
        // nearest_two reports.
        d_first[t] = near[t].first >= 0 ? static_cast<double>(near[t].d_first) : inf;
        d_second[t] = near[t].second >= 0 ? static_cast<double>(near[t].d_second) : inf;
    }
#endif
}

group_vouching::group_vouching(const growth_options& opt, const std::vector<match_group>& groups,
                               const feature_set& from, const feature_set& to)
    : radius2_(opt.similarity_radius * opt.similarity_radius),
      max_log_scale_(std::log(opt.max_scale_factor)),
      max_turn_(opt.max_orientation_diff),
      consulted_(opt.similarity_groups) {
    for (const match_group& g : groups) {
        // Invalid similarities are stored as well, so that an index into similarities_ is the
        // group's index. They get no members, which keeps their distance infinite and them out of
        // the vote.
        similarities_.push_back(fit_group_similarity(g, from, to));
        if (!similarities_.back().valid) continue;
        for (const feature_match_track& m : g)
            if (in_range(m, from, to))
                members_.push_back(member{from[m.first].x, from[m.first].y, static_cast<int>(similarities_.size()) - 1});
    }
    // Scratch space sized once here and overwritten by every call to vouches, so one object must
    // not serve several threads at once.
    group_distance_.resize(similarities_.size());
    order_.resize(similarities_.size());
}

// True when any one of the consulted groups agrees with the pairing in scale ratio and turn, and,
// when asked, in position. Keypoints without a positive scale are never vouched for, as their
// ratio has no logarithm.
bool group_vouching::vouches(const feature& p, const feature& q, bool position) const {
    if (!(p.scale > 0 && q.scale > 0) || members_.empty()) return false;
    // The nearest groups by their nearest member; ties go to the earlier group.
    std::fill(group_distance_.begin(), group_distance_.end(), std::numeric_limits<double>::infinity());
    for (const member& m : members_) {
        const double dx = m.x - p.x, dy = m.y - p.y;
        group_distance_[m.group] = std::min(group_distance_[m.group], dx * dx + dy * dy);
    }
    const std::size_t n_groups = similarities_.size();
    for (std::size_t g = 0; g < n_groups; ++g) order_[g] = static_cast<int>(g);
    // Capped at the number of groups, because partial_sort must not be given a middle beyond the
    // end.
    const std::size_t n_consulted = std::min<std::size_t>(static_cast<std::size_t>(consulted_), n_groups);
    std::partial_sort(order_.begin(), order_.begin() + n_consulted, order_.end(), [&](int a, int b) {
        return std::tie(group_distance_[a], a) < std::tie(group_distance_[b], b);
    });
    const double log_scale = std::log(static_cast<double>(q.scale) / p.scale);
    for (std::size_t k = 0; k < n_consulted; ++k) {
        const int g = order_[k];
        // Distances are in ascending order, so the first infinite one means that no remaining
        // group has members.
        if (!std::isfinite(group_distance_[g])) break;
        const group_similarity& s = similarities_[g];
        // Carries p through the group's similarity and compares the squared miss with the squared
        // radius, which avoids a square root. A group that misses is passed over and the next one
        // is asked.
        if (position) {
            const double ex = s.a * p.x - s.b * p.y + s.tx - q.x;
            const double ey = s.b * p.x + s.a * p.y + s.ty - q.y;
            if (!(ex * ex + ey * ey < radius2_)) continue;
        }
        // The tolerance is symmetric in logarithms: a factor of 2 around a group ratio of 3 admits
        // ratios strictly between 1.5 and 6.
        if (!(std::fabs(log_scale - s.log_scale_ratio) < max_log_scale_)) continue;
        // Wrapped before comparing: a difference of 3.0 against a rotation of -3.0 is 6.0 raw but
        // only about -0.28 as a turn.
        const double turn = wrap_angle(static_cast<double>(q.ori) - static_cast<double>(p.ori) - s.rotation);
        if (std::fabs(turn) < max_turn_) return true;
    }
    return false;
}

std::vector<growth_candidate> similarity_candidates(const growth_options& opt, const feature_set& from,
                                                    const feature_set& to,
                                                    const std::vector<match_group>& kept_groups,
                                                    const pair_geometry& geometry,
                                                    const descriptor_neighbours* neighbours,
                                                    const pair_descriptor_bytes& bytes) {
    std::vector<growth_candidate> candidates;
    if (!geometry.found() || from.empty() || to.empty()) return candidates;
    // When the descriptors are given as bytes the sets may carry none, so the length comes from
    // the bytes.
    const std::size_t length = bytes.given ? bytes.length : from.front().descr.size();
    // Tables that fit were recorded from descriptors all of this length, so
    // the scan's table would be usable and every query of the same length.
    const bool recorded = neighbours != nullptr && neighbours->fits(from.size(), to.size(), length);
    // A scan here would read the sets' own descriptors, so with bytes alone only recorded
    // neighbours can yield proposals.
    if (!recorded && bytes.given) return candidates;
    std::optional<descriptor_table> table;
    if (!recorded) {
        table.emplace(to, length);
        if (!table->usable()) return candidates;
    }

    std::vector<bool> used_from(from.size(), false), used_to(to.size(), false);
    for (const match_group& g : kept_groups)
        for (const feature_match_track& m : g)
            if (in_range(m, from, to)) used_from[m.first] = used_to[m.second] = true;
    const group_vouching vouching(opt, kept_groups, from, to);
    if (!vouching.usable()) return candidates;
    // Squared because the distances are: a ratio of 0.8 becomes 0.64, so 60 against 100 passes and
    // 65 does not.
    const double ratio2 = opt.max_descriptor_ratio * opt.max_descriptor_ratio;
    auto consider = [&](int i, int j, double distance) {
        if (geometry.agrees(opt, positions(from[i], to[j])) && vouching.vouches(from[i], to[j], true))
            candidates.push_back(growth_candidate{i, j, distance});
    };

    // Ratio tests on distances, compared squared; a lone keypoint passes.
    std::vector<int> pending;
    std::vector<int> near1, near2;
    std::vector<double> dist1, dist2;
    // The nearest two of every unmatched keypoint: from the recorded table
    // when there is one, else a scan of t four queries at a time.
    auto nearest_all = [&](const nearest_two_table* found, const descriptor_table* t, const feature_set& queries,
                           const std::vector<bool>& used) {
        pending.clear();
        for (std::size_t i = 0; i < queries.size(); ++i)
            if (!used[i]) pending.push_back(static_cast<int>(i));
        // Results are indexed by keypoint, not by place in the pending list, and are reset because
        // both directions share these buffers.
        near1.assign(queries.size(), -1), near2.assign(queries.size(), -1);
        dist1.assign(queries.size(), 0.0), dist2.assign(queries.size(), 0.0);
        if (found) {
            for (const int i : pending) {
                near1[i] = found->first[i], near2[i] = found->second[i];
                dist1[i] = found->d_first[i], dist2[i] = found->d_second[i];
            }
            return;
        }
        // Ten pending keypoints make two batches of four and leave two for the single scan.
        std::size_t p = 0;
        for (; p + 4 <= pending.size(); p += 4) {
            const feature* four[4];
            int f1[4], f2[4];
            double e1[4], e2[4];
            for (int k = 0; k < 4; ++k) four[k] = &queries[pending[p + k]];
            t->nearest_two_4(four, f1, e1, f2, e2);
            for (int k = 0; k < 4; ++k) {
                const int i = pending[p + k];
                near1[i] = f1[k], near2[i] = f2[k], dist1[i] = e1[k], dist2[i] = e2[k];
            }
        }
        for (; p < pending.size(); ++p) {
            const int i = pending[p];
            t->nearest_two(queries[i], near1[i], dist1[i], near2[i], dist2[i]);
        }
    };
    nearest_all(recorded ? &neighbours->of_from : nullptr, table ? &*table : nullptr, from, used_from);
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (used_from[i]) continue;
        const int j = near1[i], j2 = near2[i];
        const double d1 = dist1[i], d2 = dist2[i];
        // The nearest two are sought among all keypoints, matched ones included. When the nearest
        // is already matched the query is dropped, not passed on to its second. Two exact
        // duplicates at distance 0 fail as well, since 0 < 0 is false.
        if (j < 0 || used_to[j] || (j2 >= 0 && !(d1 < ratio2 * d2))) continue;
        consider(static_cast<int>(i), j, d1);
    }
    // The backward search overwrites the shared buffers, so it may start only after the forward
    // results have been consumed.
    if (opt.grow_both_ways) {
        if (recorded) {
            nearest_all(&neighbours->of_to, nullptr, to, used_to);
        } else {
            const descriptor_table back_table(from, length);
            nearest_all(nullptr, &back_table, to, used_to);
        }
        for (std::size_t j = 0; j < to.size(); ++j) {
            if (used_to[j]) continue;
            // Here the query is in the second image and its neighbour in the first; consider still
            // receives the first image's index first.
            const int i = near1[j], i2 = near2[j];
            const double d1 = dist1[j], d2 = dist2[j];
            if (i < 0 || used_from[i] || (i2 >= 0 && !(d1 < ratio2 * d2))) continue;
            consider(i, static_cast<int>(j), d1);
        }
    }

    return candidates;
}

// Greedy choice that also marks what it takes in the caller's flags, and reorders the candidates.
// Given 0-5 at 10, 1-5 at 12 and 1-6 at 20, it takes 0-5, skips 1-5 because 5 is gone, and takes
// 1-6.
match_group take_one_to_one(std::vector<growth_candidate>& candidates, std::vector<bool>& used_from,
                            std::vector<bool>& used_to) {
    // The closest descriptor wins, then the lower indices. A pair proposed
    // twice is the same candidate twice.
    std::sort(candidates.begin(), candidates.end(), [](const growth_candidate& a, const growth_candidate& b) {
        return std::tie(a.distance, a.from, a.to) < std::tie(b.distance, b.from, b.to);
    });
    match_group taken;
    for (const growth_candidate& c : candidates) {
        if (used_from[c.from] || used_to[c.to]) continue;
        used_from[c.from] = used_to[c.to] = true;
        taken.emplace_back(c.from, c.to);
    }
    // Each first index occurs at most once by now, so sorting by it alone gives a definite order.
    std::sort(taken.begin(), taken.end(),
              [](const feature_match_track& a, const feature_match_track& b) { return a.first < b.first; });
    return taken;
}

// Flags the keypoints of one image that the groups use: the first image when `first`, else the
// second. n must be that image's keypoint count; indices outside it are ignored.
std::vector<bool> used_keypoints(const std::vector<match_group>& groups, std::size_t n, bool first) {
    std::vector<bool> used(n, false);
    for (const match_group& g : groups)
        for (const feature_match_track& m : g) {
            const int k = first ? m.first : m.second;
            if (k >= 0 && static_cast<std::size_t>(k) < n) used[k] = true;
        }
    return used;
}

// Returns only the added matches; the kept groups stay unchanged. Their keypoints are flagged
// before the choice, so an addition cannot reuse one.
match_group grow_matches(const growth_options& opt, const feature_set& from, const feature_set& to,
                         const std::vector<match_group>& kept_groups, const pair_geometry& geometry,
                         const descriptor_neighbours* neighbours, const pair_descriptor_bytes& bytes) {
    std::vector<growth_candidate> candidates =
        similarity_candidates(opt, from, to, kept_groups, geometry, neighbours, bytes);
    std::vector<bool> used_from = used_keypoints(kept_groups, from.size(), true);
    std::vector<bool> used_to = used_keypoints(kept_groups, to.size(), false);
    return take_one_to_one(candidates, used_from, used_to);
}
