// Candidate matches of one image pair and the payoff between two candidates.
#include "matcher/pellanor_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "matcher/candidate_buffers.h"
#include "matcher/candidate_geometry.h"
#include "io/descriptor_neighbours.h"
#include "ostrel/utilities.h"

// --- descriptor distances ------------------------------------------------------

bool descriptors_fit(const feature_set& from, const feature_set& to, std::size_t D) {
    for (const feature& f : from)
        if (f.descr.size() < D) return false;
    for (const feature& f : to)
        if (f.descr.size() < D) return false;
    return true;
}

void descriptor_distances_reference(const feature_set& from, const feature_set& to, std::size_t D, double* out) {
    const std::size_t nt = to.size();
    for (std::size_t i = 0; i < from.size(); ++i) {
        const double* a = from[i].descr.data();
        for (std::size_t j = 0; j < nt; ++j) {
            const double* b = to[j].descr.data();
            double d = 0.0;
            for (std::size_t k = 0; k < D; ++k) {
                const double diff = a[k] - b[k];
                d += diff * diff;
            }
            out[i * nt + j] = d;
        }
    }
}

namespace {

// Descriptors as 16-bit integers, each row zero-padded to a multiple of 8.
// Valid only when every value is an integer small enough that differences fit
// 16 bits and a whole sum fits 31 bits: then the integer sum equals the
// double sum exactly, whatever the order.
bool pack_small_integers(const feature_set& set, std::size_t D, std::size_t stride, std::vector<std::int16_t>& packed,
                         double& max_abs) {
    packed.assign(set.size() * stride, 0);
    for (std::size_t i = 0; i < set.size(); ++i) {
        const double* v = set[i].descr.data();
        for (std::size_t k = 0; k < D; ++k) {
            const double x = v[k];
            if (!(std::fabs(x) <= 16383.0) || x != std::floor(x)) return false;
            max_abs = std::max(max_abs, std::fabs(x));
            packed[i * stride + k] = static_cast<std::int16_t>(x);
        }
    }
    return true;
}

#if defined(__SSE2__)
inline std::int32_t hsum_epi32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

inline __m128i ssd_step(__m128i acc, __m128i a, const std::int16_t* b) {
    const __m128i d = _mm_sub_epi16(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return _mm_add_epi32(acc, _mm_madd_epi16(d, d));
}
#endif

void integer_distances(const std::vector<std::int16_t>& a, std::size_t nm, const std::vector<std::int16_t>& b,
                       std::size_t nt, std::size_t stride, double* out) {
    for (std::size_t i = 0; i < nm; ++i) {
        const std::int16_t* src = a.data() + i * stride;
        double* row = out + i * nt;
        std::size_t j = 0;
#if defined(__SSE2__)
        // Four targets per sweep so each source chunk is loaded once.
        for (; j + 4 <= nt; j += 4) {
            const std::int16_t* t0 = b.data() + j * stride;
            const std::int16_t* t1 = t0 + stride;
            const std::int16_t* t2 = t1 + stride;
            const std::int16_t* t3 = t2 + stride;
            __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
            for (std::size_t k = 0; k < stride; k += 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
                s0 = ssd_step(s0, v, t0 + k);
                s1 = ssd_step(s1, v, t1 + k);
                s2 = ssd_step(s2, v, t2 + k);
                s3 = ssd_step(s3, v, t3 + k);
            }
            row[j] = hsum_epi32(s0);
            row[j + 1] = hsum_epi32(s1);
            row[j + 2] = hsum_epi32(s2);
            row[j + 3] = hsum_epi32(s3);
        }
#endif
        for (; j < nt; ++j) {
            const std::int16_t* t = b.data() + j * stride;
            std::int32_t s = 0;
            for (std::size_t k = 0; k < stride; ++k) {
                const std::int32_t d = std::int32_t(src[k]) - std::int32_t(t[k]);
                s += d * d;
            }
            row[j] = s;
        }
    }
}

}  // namespace

void descriptor_distances(const feature_set& from, const feature_set& to, std::size_t D, double* out) {
    const std::size_t stride = (D + 7) / 8 * 8;
    std::vector<std::int16_t> a, b;
    double max_abs = 0.0;
    const bool small = pack_small_integers(from, D, stride, a, max_abs) && pack_small_integers(to, D, stride, b, max_abs);
    // Largest possible sum: D squared differences of at most 2 * max_abs each.
    const double bound = static_cast<double>(D) * (2.0 * max_abs) * (2.0 * max_abs);
    if (!small || bound > 2147483647.0) {
        descriptor_distances_reference(from, to, D, out);
        return;
    }
    integer_distances(a, from.size(), b, to.size(), stride, out);
}

// --- candidates ------------------------------------------------------------------

namespace {

double largest_finite() { return std::numeric_limits<double>::max(); }

double sample_stdev(const std::vector<double>& v, double mean) {
    double sum = 0.0;
    for (double d : v) sum += (d - mean) * (d - mean);
    // Unsigned count minus one, as the statistics are defined.
    return std::sqrt(sum / static_cast<double>(v.size() - 1));
}

// The mean of the good nearest distances, those below alpha times the
// standard deviation of all nearest distances, with both lines of statistics
// written. When every nearest distance is the same (identical images) none
// lies below the cut, and the statistics of all of them stand. ds is scratch.
template <typename Nearest>
double good_nearest_mean(const Nearest& nearest, std::size_t nm, double alpha, std::vector<double>& ds,
                         std::ostream& out) {
    ds.assign(nm, 0.0);
    double dmean = 0.0;
    for (std::size_t i = 0; i < nm; ++i) {
        ds[i] = static_cast<double>(nearest[i]);
        dmean += static_cast<double>(nearest[i]);
    }
    dmean = dmean / static_cast<double>(nm);
    double dstdev = sample_stdev(ds, dmean);
    out << "mean " << dmean << " stdev " << dstdev << std::endl;
    if (dstdev != 0.0) {
        const double good_cut = alpha * dstdev;
        ds.clear();
        dmean = 0.0;
        for (std::size_t i = 0; i < nm; ++i) {
            const double closest = static_cast<double>(nearest[i]);
            if (closest < good_cut) {
                ds.push_back(closest);
                dmean += closest;
            }
        }
        dmean = dmean / static_cast<double>(ds.size());
        dstdev = sample_stdev(ds, dmean);
    }
    out << "mean " << dmean << " stdev " << dstdev << std::endl;
    return dmean;
}

}  // namespace

std::size_t create_candidates(const feature_set& feats_from, const feature_set& feats_to, int neighbors, double alpha,
                              double beta, std::vector<association>& associations, std::ostream& out) {
    const std::size_t nm = feats_from.size();
    const std::size_t nt = feats_to.size();
    const std::size_t descr_size = nm > 0 ? feats_from[0].descr.size() : 0;
    // Descriptors shorter than the first one cannot be compared: no candidates.
    if (!descriptors_fit(feats_from, feats_to, descr_size)) return associations.size();

    std::vector<double> distances_nxn(nm * nt, 0.0);
    descriptor_distances(feats_from, feats_to, descr_size, distances_nxn.data());

    std::vector<double> nearest(nm);
    for (std::size_t i = 0; i < nm; ++i) {
        double closest = largest_finite();
        const double* row = distances_nxn.data() + i * nt;
        for (std::size_t j = 0; j < nt; ++j)
            if (closest > row[j]) closest = row[j];
        nearest[i] = closest;
    }
    std::vector<double> ds;
    const double dmean = good_nearest_mean(nearest, nm, alpha, ds, out);

    associations.reserve(associations.size() + nm);
    // Only targets below beta * dmean can become further candidates, and in
    // the sorted list they all come before the others: keeping just those
    // gives the same candidates (up to the unspecified order of equal
    // distances) without sorting every target of every source.
    const double near_cut = beta * dmean;
    const long n_positions = std::min<long>(neighbors, static_cast<long>(nt));
    std::vector<neighbor_t> neighs;
    for (std::size_t i = 0; i < nm; ++i) {
        double closest = largest_finite();
        int cj = -1;
        neighs.clear();
        const double* row = distances_nxn.data() + i * nt;
        for (std::size_t j = 0; j < nt; ++j) {
            const double d = row[j];
            if (closest > d) {
                closest = d;
                cj = static_cast<int>(j);
            }
            if (d < near_cut) neighs.push_back(neighbor_t(static_cast<int>(j), d));
        }
        // An exact descriptor match is always a candidate, even when it makes the mean 0.
        if (cj < 0 || !(closest < 5.0 * dmean || closest == 0.0)) continue;

        associations.push_back(association(static_cast<int>(i), cj));
        const long n_visit = std::min<long>(n_positions, static_cast<long>(neighs.size()));
        if (n_visit <= 1) continue;  // position 0, the nearest, is never visited again
        ostrel::sort_by(neighs.begin(), neighs.end(), &neighbor_t::second);
        for (long ng = 1; ng < n_visit; ++ng) associations.push_back(association(static_cast<int>(i), neighs[ng].first));
    }

    out << associations.size() << " <= " << static_cast<long long>(neighbors) * static_cast<long long>(nm)
          << std::endl;
    return associations.size();
}

namespace {

// Inserts (d, j) into the ascending list of at most K entries; entries come in
// target order, so an equal distance goes after the ones already there.
inline void keep_nearest(std::int64_t* list, int& count, std::int32_t d, std::size_t j) {
    const int K = candidate_buffers::kept_per_source;
    const std::int64_t key = (static_cast<std::int64_t>(d) << 32) | static_cast<std::int64_t>(j);
    if (count == K && key >= list[K - 1]) return;
    int at = count < K ? count++ : K - 1;
    while (at > 0 && list[at - 1] > key) {
        list[at] = list[at - 1];
        --at;
    }
    list[at] = key;
}

inline std::int32_t key_distance(std::int64_t key) { return static_cast<std::int32_t>(key >> 32); }
inline int key_target(std::int64_t key) { return static_cast<int>(key & 0xffffffff); }

// The first j from `from` on with row[j] < bar, or n.
inline std::size_t first_below(const std::int32_t* row, std::size_t from, std::size_t n, std::int32_t bar) {
    std::size_t j = from;
#if defined(__SSE2__)
    const __m128i b = _mm_set1_epi32(bar);
    for (; j + 8 <= n; j += 8) {
        const __m128i lo = _mm_cmplt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)), b);
        const __m128i hi = _mm_cmplt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j + 4)), b);
        if (_mm_movemask_epi8(_mm_or_si128(lo, hi))) break;
    }
#endif
    for (; j < n; ++j)
        if (row[j] < bar) return j;
    return n;
}

// keep_nearest over a whole row. Once the list is full a target enters only
// below the distance of the last kept one (an equal one comes later in target
// order), so the row is scanned for those alone.
int keep_nearest_of_row(std::int64_t* list, const std::int32_t* row, std::size_t n) {
    const int K = candidate_buffers::kept_per_source;
    int count = 0;
    std::size_t j = 0;
    for (; j < n && count < K; ++j) keep_nearest(list, count, row[j], j);
    while (j < n) {
        j = first_below(row, j, n, key_distance(list[K - 1]));
        if (j == n) break;
        keep_nearest(list, count, row[j], j);
        ++j;
    }
    return count;
}

bool same_length(const feature_set& set, std::size_t D) {
    for (const feature& f : set)
        if (f.descr.size() != D) return false;
    return true;
}

// A kept list is ordered by (distance, target) and holds the nearest
// min(K, targets) of them: its first two entries are the nearest two, ties to
// the lower target. The columns saw the sources in ascending order.
void record_neighbours(const candidate_buffers& buf, std::size_t nm, std::size_t D, descriptor_neighbours& out) {
    const int K = candidate_buffers::kept_per_source;
    const double none = std::numeric_limits<double>::infinity();
    out.length = D;
    nearest_two_table& near_to = out.of_from;
    near_to.resize(nm);
    for (std::size_t i = 0; i < nm; ++i) {
        const std::int64_t* list = buf.kept.data() + i * K;
        near_to.first[i] = key_target(list[0]);
        near_to.d_first[i] = key_distance(list[0]);
        const bool two = buf.kept_count[i] >= 2;
        near_to.second[i] = two ? key_target(list[1]) : -1;
        near_to.d_second[i] = two ? static_cast<double>(key_distance(list[1])) : none;
    }
    const nearest_columns& c = buf.columns;
    nearest_two_table& near_from = out.of_to;
    near_from.resize(c.size());
    for (std::size_t j = 0; j < c.size(); ++j) {
        near_from.first[j] = c.first[j];
        near_from.d_first[j] = c.d_first[j];
        near_from.second[j] = c.second[j];
        near_from.d_second[j] = c.second[j] >= 0 ? static_cast<double>(c.d_second[j]) : none;
    }
}

}  // namespace

std::size_t create_candidates_bytes(const feature_set& feats_from, const feature_set& feats_to, int neighbors,
                                    double alpha, double beta, std::vector<association>& associations,
                                    std::ostream& out, candidate_buffers& buf, descriptor_neighbours* neighbours,
                                    const pair_descriptor_bytes& bytes) {
    const std::size_t nm = feats_from.size();
    const std::size_t nt = feats_to.size();
    if (neighbours) neighbours->clear();
    std::size_t descr_size = 0;
    bool record = false;
    if (bytes.given) {
        descr_size = bytes.length;
        if (nm == 0 || nt == 0 || descr_size == 0 || descr_size > 256) return associations.size();
        pack_byte_rows(bytes.from, nm, descr_size, buf.from);
        pack_byte_rows(bytes.to, nt, descr_size, buf.to);
        record = neighbours != nullptr;
    } else {
        descr_size = nm > 0 ? feats_from[0].descr.size() : 0;
        if (nm == 0 || nt == 0 || !descriptors_fit(feats_from, feats_to, descr_size) ||
            !pack_byte_descriptors(feats_from, descr_size, buf.from) ||
            !pack_byte_descriptors(feats_to, descr_size, buf.to))
            return create_candidates(feats_from, feats_to, neighbors, alpha, beta, associations, out);
        // Longer descriptors are compared on their first descr_size values
        // here, which is not the distance others would find.
        record = neighbours && same_length(feats_from, descr_size) && same_length(feats_to, descr_size);
    }
    interleave_as_targets(buf.to);

    const int K = candidate_buffers::kept_per_source;
    buf.rows.resize(4 * nt);
    buf.kept.resize(nm * K);
    buf.kept_count.assign(nm, 0);
    buf.nearest.resize(nm);
    if (record) buf.columns.reset(nt);
    for (std::size_t i = 0; i < nm; i += 4) {
        const std::size_t block = std::min<std::size_t>(4, nm - i);
        if (block == 4)
            byte_distances_4(buf.from, i, buf.to, buf.rows.data());
        else
            for (std::size_t s = 0; s < block; ++s) byte_distances_1(buf.from, i + s, buf.to, buf.rows.data() + s * nt);
        if (record) see_distance_rows(buf.columns, buf.rows.data(), block, static_cast<int>(i));
        for (std::size_t s = 0; s < block; ++s) {
            const std::int32_t* row = buf.rows.data() + s * nt;
            std::int64_t* list = buf.kept.data() + (i + s) * K;
            buf.kept_count[i + s] = keep_nearest_of_row(list, row, nt);
            buf.nearest[i + s] = key_distance(list[0]);
        }
    }

    if (record) record_neighbours(buf, nm, descr_size, *neighbours);

    const double dmean = good_nearest_mean(buf.nearest, nm, alpha, buf.ds, out);

    associations.reserve(associations.size() + nm);
    const double near_cut = beta * dmean;
    const long n_positions = std::min<long>(neighbors, static_cast<long>(nt));
    std::vector<neighbor_t>& neighs = buf.neighs;
    for (std::size_t i = 0; i < nm; ++i) {
        const std::int64_t* list = buf.kept.data() + i * K;
        const double closest = key_distance(list[0]);
        const int cj = key_target(list[0]);  // the lowest-numbered target at the smallest distance
        if (!(closest < 5.0 * dmean || closest == 0.0)) continue;
        associations.push_back(association(static_cast<int>(i), cj));

        neighs.clear();
        const int count = buf.kept_count[i];
        int below = 0;
        while (below < count && key_distance(list[below]) < near_cut) ++below;
        if (below == K) {
            // More targets may lie below the cut than were kept. The first
            // n_positions + 1 kept ones settle the visited positions when their
            // distances all differ (no tie for the sort to order); otherwise
            // the whole row, sorted as create_candidates sorts it.
            bool distinct = n_positions < K;
            for (long k = 1; distinct && k <= n_positions; ++k)
                distinct = key_distance(list[k - 1]) < key_distance(list[k]);
            if (distinct) {
                for (long ng = 1; ng < n_positions; ++ng)
                    associations.push_back(association(static_cast<int>(i), key_target(list[ng])));
                continue;
            }
            byte_distances_1(buf.from, i, buf.to, buf.rows.data());
            for (std::size_t j = 0; j < nt; ++j)
                if (buf.rows[j] < near_cut) neighs.push_back(neighbor_t(static_cast<int>(j), buf.rows[j]));
            const long n_visit = std::min<long>(n_positions, static_cast<long>(neighs.size()));
            if (n_visit <= 1) continue;
            ostrel::sort_by(neighs.begin(), neighs.end(), &neighbor_t::second);
            for (long ng = 1; ng < n_visit; ++ng)
                associations.push_back(association(static_cast<int>(i), neighs[ng].first));
            continue;
        }
        // Fewer than K targets below the cut: they are all kept, in the order an
        // insertion sort of them in target order gives.
        const long n_visit = std::min<long>(n_positions, below);
        for (long ng = 1; ng < n_visit; ++ng) associations.push_back(association(static_cast<int>(i), key_target(list[ng])));
    }

    out << associations.size() << " <= " << static_cast<long long>(neighbors) * static_cast<long long>(nm)
        << std::endl;
    return associations.size();
}

void nearest_features(const feature& f1, const std::vector<feature>& f2, std::vector<int>& neighs, int neighbors) {
    std::vector<neighbor_t> dist(f2.size());
    const std::size_t D = f1.descr.size();
    for (std::size_t i = 0; i < f2.size(); ++i) {
        double d = 0.0;
        for (std::size_t k = 0; k < D; ++k) {
            const double diff = f1.descr[k] - f2[i].descr.at(k);
            d += diff * diff;
        }
        dist[i] = neighbor_t(static_cast<int>(i), d);
    }
    const long nn = std::min<long>(static_cast<long>(f2.size()), neighbors);
    std::make_heap(dist.begin(), dist.end(), less_distant());
    std::sort_heap(dist.begin(), dist.end(), less_distant());
    if (nn <= 0) throw std::runtime_error("Asking for a zero or negative amount of neighboring features.");
    neighs.assign(static_cast<std::size_t>(nn), 0);
    for (long k = 0; k < nn; ++k) neighs[k] = dist[k].first;
}

// --- similarity and payoff --------------------------------------------------------

void set_similarity(association& a, const feature_set& from, const feature_set& to) {
    const feature& s = from.at(a.source);
    const feature& t = to.at(a.target);
    const double alpha = static_cast<double>(t.ori) - static_cast<double>(s.ori);
    a.cos_alpha = std::cos(alpha);
    a.sin_alpha = std::sin(alpha);
    a.delta_scale = static_cast<double>(t.scale) / static_cast<double>(s.scale);
    const double sx = s.x, sy = s.y;
    const double x = a.delta_scale * (sx * a.cos_alpha - sy * a.sin_alpha);
    const double y = a.delta_scale * (sx * a.sin_alpha + sy * a.cos_alpha);
    a.delta_x = static_cast<double>(t.x) - x;
    a.delta_y = static_cast<double>(t.y) - y;
}

double affine_compatibility(const association& a1, const association& a2, const std::vector<feature>& f1,
                            const std::vector<feature>& f2, double lambda) {
    if (a1.source == a2.source || a1.target == a2.target) return 0.0;
    const double error = worse_transfer_error(geometry_of(a1, f1, f2), geometry_of(a2, f1, f2));
    const double payoff = std::exp(-lambda * error);
    return std::isnan(payoff) ? 0.0 : payoff;
}

void fill_payoffs_reference(const std::vector<association>& cands, const std::vector<feature>& f1,
                            const std::vector<feature>& f2, double lambda, double* A) {
    const std::size_t n = cands.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double v = affine_compatibility(cands[i], cands[j], f1, f2, lambda);
            A[i * n + j] = v;
            A[j * n + i] = v;
        }
}

void fill_payoffs(const std::vector<association>& cands, const std::vector<feature>& f1,
                  const std::vector<feature>& f2, double lambda, double* A) {
    const std::size_t n = cands.size();
    std::vector<candidate_geometry> g(n);
    for (std::size_t k = 0; k < n; ++k) g[k] = geometry_of(cands[k], f1, f2);

    // Tile by tile over the upper triangle, each entry written to both
    // triangles while the two tiles are in cache; entries already hold 0
    // where nothing is written.
    const std::size_t tile = 64;
    for (std::size_t bi = 0; bi < n; bi += tile) {
        const std::size_t ei = std::min(n, bi + tile);
        for (std::size_t bj = bi; bj < n; bj += tile) {
            const std::size_t ej = std::min(n, bj + tile);
            for (std::size_t i = bi; i < ei; ++i) {
                const candidate_geometry& a1 = g[i];
                for (std::size_t j = std::max(bj, i + 1); j < ej; ++j) {
                    const candidate_geometry& a2 = g[j];
                    if (a1.source == a2.source || a1.target == a2.target) continue;
                    const double arg = -lambda * worse_transfer_error(a1, a2);
                    if (!(arg >= exp_underflow_arg)) continue;  // and a payoff that is not a number counts as none
                    const double v = std::exp(arg);
                    A[i * n + j] = v;
                    A[j * n + i] = v;
                }
            }
        }
    }
}

