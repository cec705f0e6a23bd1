#include "ostrel/iidyn_sparse.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "ostrel/iidyn.h"
#include "ostrel/iidyn_step.h"

namespace ostrel {
namespace gt {

namespace {

// How far ahead the compaction fetches the lines its mirrors are written to.
constexpr std::size_t kCompactionAhead = 32;
// Below this many entries a row on average, the product sums row by row.
constexpr std::size_t kShortRows = 24;

}  // namespace

void sparse_payoffs::clear_strategy(int i) {
    for (std::size_t e = starts[i]; e < starts[i + 1]; ++e) {
        if (values[e] != 0.0) cleared += 2;
        values[e] = 0.0;
        values[mirror[e]] = 0.0;
    }
}

// One sweep over the rows, entries moved down in place. The mirrors are made
// anew rather than remapped: an entry and its mirror hold the same value, so
// both stay or both go, and the kept entries (c, r) of row c's upper part are
// met as row r's lower entries in ascending r. With a cursor per row on its
// kept upper part (scratch), each lower entry finds its mirror there and
// writes its own position back. No branches on the values: every entry is
// written to the next free slot, which only a kept one claims, and a dropped
// lower entry's write of its position goes to that slot as well.
void sparse_payoffs::compact_if_worthwhile(std::vector<std::uint32_t>& scratch) {
    if (cleared * 8 < nonzeros()) return;
    scratch.resize(size);
    std::uint32_t* cursor = scratch.data();
    std::int32_t* c = cols.data();
    double* v = values.data();
    std::uint32_t* m = mirror.data();
    std::size_t out = 0;
    for (int r = 0; r < size; ++r) {
        std::size_t e = starts[r];
        const std::size_t end = starts[r + 1];
        starts[r] = out;
        for (; e < end && c[e] < r; ++e) {
            const std::size_t ahead = e + kCompactionAhead;
            if (ahead < end && c[ahead] < r) __builtin_prefetch(m + cursor[c[ahead]], 1);
            const std::int32_t col = c[e];
            const double value = v[e];
            const std::uint32_t keep = value != 0.0;
            const std::uint32_t at = cursor[col];
            cursor[col] = at + keep;
            c[out] = col;
            v[out] = value;
            m[out] = at;
            m[keep ? at : out] = static_cast<std::uint32_t>(out);
            out += keep;
        }
        cursor[r] = static_cast<std::uint32_t>(out);
        for (; e < end; ++e) {
            const double value = v[e];
            c[out] = c[e];
            v[out] = value;
            out += value != 0.0;
        }
    }
    starts[size] = out;
    cols.resize(out);
    values.resize(out);
    mirror.resize(out);
    cleared = 0;
}

// Each row's sum is a chain of additions, as long as the row; four runs of
// rows, of about equal entries, are summed side by side so that four chains
// are under way at once. Every sum still takes its row's terms in ascending
// columns from 0.
void mult_sparse(const sparse_payoffs& A, const double* x, double* y) {
    constexpr int kRuns = 4;
    const int n = A.size;
    if (n <= 0) return;
    const std::size_t* starts = A.starts.data();
    const std::int32_t* cols = A.cols.data();
    const double* values = A.values.data();
    const std::size_t nnz = A.nonzeros();
    if (nnz < kShortRows * static_cast<std::size_t>(n)) {
        // Rows too short for the runs to pay for their switches.
        for (int i = 0; i < n; ++i) {
            double t = 0.0;
            for (std::size_t k = starts[i]; k < starts[i + 1]; ++k) t += values[k] * x[cols[k]];
            y[i] = t;
        }
        return;
    }
    int row[kRuns], last[kRuns];
    std::size_t e[kRuns], end[kRuns];
    double sum[kRuns];
    int first = 0;
    for (int s = 0; s < kRuns; ++s) {
        int next = n;
        if (s + 1 < kRuns) {
            const std::size_t target = nnz / kRuns * (s + 1);
            next = static_cast<int>(std::lower_bound(starts, starts + n, target) - starts);
            next = std::max(next, first);
        }
        row[s] = first, last[s] = next;
        e[s] = starts[first], end[s] = first < next ? starts[first + 1] : e[s];
        sum[s] = 0.0;
        first = next;
    }
    for (;;) {
        bool all = true;
        for (int s = 0; s < kRuns; ++s) {
            while (row[s] < last[s] && e[s] == end[s]) {
                y[row[s]] = sum[s];
                sum[s] = 0.0;
                ++row[s];
                if (row[s] < last[s]) end[s] = starts[row[s] + 1];
            }
            all = all && row[s] < last[s];
        }
        if (!all) break;
        std::size_t steps = end[0] - e[0];
        for (int s = 1; s < kRuns; ++s) steps = std::min(steps, end[s] - e[s]);
        const std::size_t a = e[0], b = e[1], c = e[2], d = e[3];
        double s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
        for (std::size_t k = 0; k < steps; ++k) {
            s0 += values[a + k] * x[cols[a + k]];
            s1 += values[b + k] * x[cols[b + k]];
            s2 += values[c + k] * x[cols[c + k]];
            s3 += values[d + k] * x[cols[d + k]];
        }
        sum[0] = s0, sum[1] = s1, sum[2] = s2, sum[3] = s3;
        for (int s = 0; s < kRuns; ++s) e[s] += steps;
    }
    // What is left of each run, alone.
    for (int s = 0; s < kRuns; ++s) {
        if (row[s] == last[s]) continue;
        double t = sum[s];
        for (std::size_t k = e[s]; k < end[s]; ++k) t += values[k] * x[cols[k]];
        y[row[s]] = t;
        for (int i = row[s] + 1; i < last[s]; ++i) {
            double u = 0.0;
            for (std::size_t k = starts[i]; k < starts[i + 1]; ++k) u += values[k] * x[cols[k]];
            y[i] = u;
        }
    }
}

namespace {

constexpr int kBlock = 64;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The smallest (Lowest) or largest of v[k] + off[k] (off null: of v[k]) over
// k < count, taken several lanes at a time; infinite the wrong way when there
// is none. The values are numbers (no NaN).
template <bool Lowest>
double extreme_of_sse2(const double* v, const double* off, int count) {
    const double none = Lowest ? kInf : -kInf;
    auto value = [&](int k) { return off ? v[k] + off[k] : v[k]; };
    double m = none;
    int k = 0;
#if defined(__SSE2__)
    auto pick = [](__m128d a, __m128d b) { return Lowest ? _mm_min_pd(a, b) : _mm_max_pd(a, b); };
    auto load = [&](int at) {
        const __m128d x = _mm_loadu_pd(v + at);
        return off ? _mm_add_pd(x, _mm_loadu_pd(off + at)) : x;
    };
    __m128d m0 = _mm_set1_pd(none), m1 = m0, m2 = m0, m3 = m0;
    for (; k + 8 <= count; k += 8) {
        m0 = pick(m0, load(k));
        m1 = pick(m1, load(k + 2));
        m2 = pick(m2, load(k + 4));
        m3 = pick(m3, load(k + 6));
    }
    const __m128d m01 = pick(pick(m0, m1), pick(m2, m3));
    m = Lowest ? std::min(_mm_cvtsd_f64(m01), _mm_cvtsd_f64(_mm_unpackhi_pd(m01, m01)))
               : std::max(_mm_cvtsd_f64(m01), _mm_cvtsd_f64(_mm_unpackhi_pd(m01, m01)));
#endif
    for (; k < count; ++k) m = (Lowest ? value(k) < m : value(k) > m) ? value(k) : m;
    return m;
}

// The first k < count with v[k] + off[k] (off null: v[k]) equal to m, -1 if
// none.
int first_equal_sse2(const double* v, const double* off, int count, double m) {
    int k = 0;
#if defined(__SSE2__)
    const __m128d target = _mm_set1_pd(m);
    for (; k + 2 <= count; k += 2) {
        __m128d x = _mm_loadu_pd(v + k);
        if (off) x = _mm_add_pd(x, _mm_loadu_pd(off + k));
        const int hit = _mm_movemask_pd(_mm_cmpeq_pd(x, target));
        if (hit) return k + (hit & 1 ? 0 : 1);
    }
#endif
    for (; k < count; ++k)
        if ((off ? v[k] + off[k] : v[k]) == m) return k;
    return -1;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define OSTREL_SCANS_AVX2 1
// The same scans four lanes at a time, for CPUs with AVX2: min, max, add and
// compare are exact, so the same results.
template <bool Lowest>
__attribute__((target("avx2"))) inline __m256d pick_avx2(__m256d a, __m256d b) {
    if constexpr (Lowest)
        return _mm256_min_pd(a, b);
    else
        return _mm256_max_pd(a, b);
}

__attribute__((target("avx2"))) inline __m256d load_avx2(const double* v, const double* off, int at) {
    const __m256d x = _mm256_loadu_pd(v + at);
    return off ? _mm256_add_pd(x, _mm256_loadu_pd(off + at)) : x;
}

template <bool Lowest>
__attribute__((target("avx2"))) double extreme_of_avx2(const double* v, const double* off, int count) {
    const double none = Lowest ? kInf : -kInf;
    __m256d m0 = _mm256_set1_pd(none), m1 = m0;
    int k = 0;
    for (; k + 8 <= count; k += 8) {
        m0 = pick_avx2<Lowest>(m0, load_avx2(v, off, k));
        m1 = pick_avx2<Lowest>(m1, load_avx2(v, off, k + 4));
    }
    const __m256d m01 = pick_avx2<Lowest>(m0, m1);
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, m01);
    double m = none;
    for (double x : lanes) m = (Lowest ? x < m : x > m) ? x : m;
    for (; k < count; ++k) {
        const double x = off ? v[k] + off[k] : v[k];
        m = (Lowest ? x < m : x > m) ? x : m;
    }
    return m;
}

__attribute__((target("avx2"))) int first_equal_avx2(const double* v, const double* off, int count, double m) {
    const __m256d target = _mm256_set1_pd(m);
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        __m256d x = _mm256_loadu_pd(v + k);
        if (off) x = _mm256_add_pd(x, _mm256_loadu_pd(off + k));
        const int hit = _mm256_movemask_pd(_mm256_cmp_pd(x, target, _CMP_EQ_OQ));
        if (hit) return k + __builtin_ctz(static_cast<unsigned>(hit));
    }
    for (; k < count; ++k)
        if ((off ? v[k] + off[k] : v[k]) == m) return k;
    return -1;
}

const bool scans_have_avx2 = __builtin_cpu_supports("avx2");
#endif

template <bool Lowest>
double extreme_of(const double* v, const double* off, int count) {
#if defined(OSTREL_SCANS_AVX2)
    if (scans_have_avx2) return extreme_of_avx2<Lowest>(v, off, count);
#endif
    return extreme_of_sse2<Lowest>(v, off, count);
}

inline int first_equal(const double* v, const double* off, int count, double m) {
#if defined(OSTREL_SCANS_AVX2)
    if (scans_have_avx2) return first_equal_avx2(v, off, count, m);
#endif
    return first_equal_sse2(v, off, count, m);
}

// The position of the first smallest (Lowest) or largest of v[k] + off[k]
// over k < count, as a plain scan finds it; none (-1) when all are infinite
// the wrong way.
template <bool Lowest>
int first_extreme(const double* v, const double* off, int count) {
    const double m = extreme_of<Lowest>(v, off, count);
    return m == (Lowest ? kInf : -kInf) ? -1 : first_equal(v, off, count, m);
}

// One row of the matrix.
struct row_span {
    const std::int32_t* cols;
    const double* values;
    std::size_t size;
};

// z += w row, for w >= 0: the upper bounds of the blocks follow the raised
// payoffs (the lower ones still hold). Without branches on the data: every
// entry meets its block's bound. Returns the largest raised payoff (-inf for
// an empty row).
double raise_row(const row_span& row, double w, double* __restrict z, double* __restrict bmax) {
    double largest = -kInf;
    for (std::size_t e = 0; e < row.size; ++e) {
        const unsigned j = static_cast<unsigned>(row.cols[e]);
        const double v = z[j] + w * row.values[e];
        z[j] = v;
        double& bound = bmax[j / kBlock];
        bound = v > bound ? v : bound;
        largest = v > largest ? v : largest;
    }
    return largest;
}

// z += w row, for w < 0: the lower bounds over the support follow, the
// support's payoffs being z + off_support (off_support infinite elsewhere).
void lower_row(const row_span& row, double w, double* __restrict z, const double* __restrict off_support,
               double* __restrict bmin) {
    for (std::size_t e = 0; e < row.size; ++e) {
        const unsigned j = static_cast<unsigned>(row.cols[e]);
        const double v = z[j] + w * row.values[e];
        z[j] = v;
        const double on = v + off_support[j];
        double& bound = bmin[j / kBlock];
        bound = on < bound ? on : bound;
    }
}

// The state of one solve: x = alpha y and A x = alpha z, the support as an
// offset (0 on it, infinity off it) so that z + offset is z on the support,
// per block of kBlock strategies an upper bound of z over the block and a
// lower bound of z over the block's support, and an upper bound of every z.
// A step changes z only on its row's nonzeros and widens the bounds there; a
// search makes the bounds it looks at exact. A lowering step leaves an exact
// lower bound exact, and a raising one an exact upper bound, so that most
// searches make one block exact and find nothing left to look at.
class sparse_solve {
public:
    sparse_solve(const sparse_payoffs& A, sparse_dynamics_buffers& buf)
        : A_(A), n_(A.size), y_(buf.y), off_support_(buf.off_support), z_(buf.z), bmax_(buf.block_max), bmin_(buf.block_min),
          support_count_(buf.support_count), order_(buf.search_order) {
        nb_ = (n_ + kBlock - 1) / kBlock;
    }

    void start(const double* x) {
        y_.assign(x, x + n_);
        off_support_.assign(n_, kInf);
        support_count_.assign(nb_, 0);
        z_.resize(n_);
        mult_sparse(A_, x, z_.data());
        for (int i = 0; i < n_; ++i) refresh_support(i);
        alpha_ = 1.0;
        bmax_.resize(nb_);
        bmin_.resize(nb_);
        tighten_all();
        sync();
    }

    // Restores sum x = 1 and recomputes xAx exactly, in index order. Blocks
    // without support hold y = +0 only, whose terms leave both sums as they
    // are: they are skipped.
    void sync() {
        double s = 0.0;
        for (int b = 0; b < nb_; ++b) {
            if (support_count_[b] == 0) continue;
            for (int i = b * kBlock, hi = std::min(n_, i + kBlock); i < hi; ++i) s += y_[i];
        }
        alpha_ = 1.0 / s;
        double xax = 0.0;
        for (int b = 0; b < nb_; ++b) {
            if (support_count_[b] == 0) continue;
            for (int i = b * kBlock, hi = std::min(n_, i + kBlock); i < hi; ++i) xax += (alpha_ * z_[i]) * (alpha_ * y_[i]);
        }
        xax_ = xax;
    }

    // Whether the Nash error, sum over i of min(x_i, xAx - (Ax)_i)^2 in index
    // order, is below toll. Its terms are 0 off the support unless
    // (Ax)_i > xAx, which a block's upper bound rules out for the whole
    // block; the terms are never negative, so that once the sum reaches toll
    // the rest cannot take it back below.
    bool nash_error_below(double toll) const {
        double err = 0.0;
        for (int b = 0; b < nb_; ++b) {
            if (support_count_[b] == 0 && !(alpha_ * bmax_[b] > xax_)) continue;
            for (int i = b * kBlock, hi = std::min(n_, i + kBlock); i < hi; ++i) {
                const double d = xax_ - alpha_ * z_[i];
                const double xi = alpha_ * y_[i];
                const double t = d > xi ? xi : d;
                err += t * t;
            }
            if (!(err < toll)) return false;
        }
        return err < toll;
    }

    // The largest z (lowest index on a tie) and the smallest z on the support
    // (idx -1 when the support is empty). Best first: the block of the best
    // bound is made exact; only when its best falls short of its bound are
    // the other blocks whose bounds could beat it (or tie at a lower index)
    // made exact, best bound first.
    void find_max(int& idx, double& value) {
        best_first(bmax_.data(), idx, value, above(), [&](int b, int& i, double& v) { tighten_max(b, &i, &v); });
        largest_bound_ = idx >= 0 ? value : -kInf;
    }
    void find_min(int& idx, double& value) {
        best_first(bmin_.data(), idx, value, below(), [&](int b, int& i, double& v) { tighten_min(b, &i, &v); });
    }

    // x <- (1 - mu) x + mu e_idx (the share of idx set to 0 on removal), A x likewise.
    void step(int idx, double mu, bool do_remove) {
        const double c = 1.0 - mu;
        const double ax_idx = alpha_ * z_[idx];
        double x_idx = alpha_ * y_[idx];
        x_idx = do_remove ? 0.0 : x_idx * c + mu;
        if (!(x_idx >= 0)) x_idx = 0.0;
        const double next_alpha = alpha_ * c;
        xax_ = c * c * xax_ + 2.0 * c * mu * ax_idx;
        if (!(next_alpha > 1e-150 && next_alpha < 1e150)) {
            // The scale would leave the range of doubles (or the step goes all
            // the way to the pure strategy): this step on the whole vectors.
            for (int i = 0; i < n_; ++i) y_[i] = (y_[i] * alpha_) * c, z_[i] = (z_[i] * alpha_) * c;
            alpha_ = 1.0;
            y_[idx] = x_idx;
            for (std::size_t e = A_.starts[idx]; e < A_.starts[idx + 1]; ++e) z_[A_.cols[e]] += mu * A_.values[e];
            for (int i = 0; i < n_; ++i) refresh_support(i);
            tighten_all();
            return;
        }
        alpha_ = next_alpha;
        y_[idx] = x_idx / alpha_;
        const double w = mu / alpha_;
        const std::size_t begin = A_.starts[idx], end = A_.starts[idx + 1];
        double* z = z_.data();
        const row_span row{A_.cols.data() + begin, A_.values.data() + begin, end - begin};
        if (w >= 0)
            largest_bound_ = std::max(largest_bound_, raise_row(row, w, z, bmax_.data()));
        else
            lower_row(row, w, z, off_support_.data(), bmin_.data());
        const bool was_on_support = on_support(idx);
        refresh_support(idx);
        const int b = idx / kBlock;
        if (was_on_support && !on_support(idx)) {
            // It was likely its block's smallest: the block's lower bound made
            // exact now, so that the next search is not led to it.
            tighten_min(b);
        } else if (on_support(idx) && z_[idx] < bmin_[b]) {
            bmin_[b] = z_[idx];
        }
    }

    void write(double* x) const {
        for (int i = 0; i < n_; ++i) x[i] = alpha_ * y_[i];
        simplexify(x, n_);
    }

    double alpha() const { return alpha_; }
    double xax() const { return xax_; }
    double y(int i) const { return y_[i]; }
    double z(int i) const { return z_[i]; }
    // An upper bound of every z.
    double max_bound() const { return largest_bound_; }

private:
    void tighten_all() {
        largest_bound_ = -kInf;
        for (int b = 0; b < nb_; ++b) {
            tighten_max(b), tighten_min(b);
            largest_bound_ = std::max(largest_bound_, bmax_[b]);
        }
    }
    // The orders of the two searches, as types so that they are inlined.
    struct above {
        bool operator()(double a, double b) const { return a > b; }
    };
    struct below {
        bool operator()(double a, double b) const { return a < b; }
    };

    // Whether block b, of bound v, could hold a strategy that beats the best
    // so far (idx, value) or ties with it at a lower index.
    template <typename Better>
    static bool could_beat(double v, int b, int idx, double value, Better better) {
        return better(v, value) || (v == value && (idx < 0 || static_cast<long long>(b) * kBlock < idx));
    }

    // The search of find_max and find_min over the blocks' bounds; open(b, i,
    // v) makes block b's bound exact and gives its best strategy i (-1 for
    // none) and its value. Opening a block changes no other bound, so the
    // blocks still to open after the first are those whose bounds could beat
    // its best, in the order of their bounds.
    template <typename Better, typename Open>
    void best_first(const double* bound, int& idx, double& value, Better better, Open open) {
        constexpr bool lowest = std::is_same<Better, below>::value;
        const double none = lowest ? kInf : -kInf;
        idx = -1;
        value = none;
        const double extreme = extreme_of<lowest>(bound, nullptr, nb_);
        if (extreme == none) return;
        const int first = first_equal(bound, nullptr, nb_, extreme);
        take_best(first, idx, value, better, open);
        if (idx >= 0 && value == extreme) return;  // no other bound beats it, nor ties at a lower index
        order_.clear();
        for (int b = 0; b < nb_; ++b)
            if (b != first && could_beat(bound[b], b, idx, value, better)) order_.push_back(b);
        // A heap with the best bound (the lowest block on a tie) on top: the
        // search mostly stops after a few blocks of many.
        const auto worse = [&](int a, int b) { return better(bound[b], bound[a]) || (bound[a] == bound[b] && a > b); };
        std::make_heap(order_.begin(), order_.end(), worse);
        for (auto end = order_.end(); end != order_.begin(); --end) {
            const int b = order_.front();
            if (!could_beat(bound[b], b, idx, value, better)) break;
            std::pop_heap(order_.begin(), end, worse);
            take_best(b, idx, value, better, open);
        }
    }
    template <typename Better, typename Open>
    static void take_best(int b, int& idx, double& value, Better better, Open open) {
        int i;
        double v;
        open(b, i, v);
        if (i >= 0 && (idx < 0 || better(v, value) || (v == value && i < idx))) idx = i, value = v;
    }

    void tighten_max(int b, int* idx = nullptr, double* value = nullptr) {
        const int lo = b * kBlock, hi = std::min(n_, lo + kBlock);
        if (!idx) {
            bmax_[b] = extreme_of<false>(z_.data() + lo, nullptr, hi - lo);
            return;
        }
        const int at = first_extreme<false>(z_.data() + lo, nullptr, hi - lo);
        bmax_[b] = at >= 0 ? z_[lo + at] : -kInf;
        *idx = at >= 0 ? lo + at : -1, *value = bmax_[b];
    }
    void tighten_min(int b, int* idx = nullptr, double* value = nullptr) {
        const int lo = b * kBlock, hi = std::min(n_, lo + kBlock);
        if (!idx) {
            bmin_[b] = extreme_of<true>(z_.data() + lo, off_support_.data() + lo, hi - lo);
            return;
        }
        const int at = first_extreme<true>(z_.data() + lo, off_support_.data() + lo, hi - lo);
        bmin_[b] = at >= 0 ? z_[lo + at] : kInf;
        *idx = at >= 0 ? lo + at : -1, *value = bmin_[b];
    }

    // Whether strategy i is on the support, after its share changed.
    void refresh_support(int i) {
        const bool on = y_[i] > 0;
        support_count_[i / kBlock] += static_cast<int>(on) - static_cast<int>(on_support(i));
        off_support_[i] = on ? 0.0 : kInf;
    }
    bool on_support(int i) const { return off_support_[i] == 0.0; }

    const sparse_payoffs& A_;
    const int n_;
    int nb_ = 0;
    std::vector<double>& y_;
    std::vector<double>& off_support_;  // 0 where y > 0, infinity elsewhere
    std::vector<double>& z_;
    std::vector<double>& bmax_;
    std::vector<double>& bmin_;
    std::vector<int>& support_count_;  // per block
    std::vector<int>& order_;          // blocks a search still has to open
    double largest_bound_ = kInf;      // at least every z
    double alpha_ = 1.0;
    double xax_ = 0.0;
};

}  // namespace

int iidyn_sparse(const sparse_payoffs& A, double* x, double toll, int max_iters, sparse_dynamics_buffers& buf) {
    const int n = A.size;
    simplexify(x, n);
    toll = toll * toll;
    if (max_iters <= 0 || n <= 0) return 0;

    sparse_solve s(A, buf);
    s.start(x);
    // xAx is carried by its update formula between exact recomputations.
    const int sync_every = std::max(n, 1000);
    int since_sync = 0;
    int niter = 0;
    int known = -1;  // a strategy whose z bounds the largest z from below
    while (niter < max_iters) {
        int imax = -1, imin = -1;
        double zmax = -kInf, zmin = kInf;
        s.find_min(imin, zmin);
        double min = imin >= 0 ? s.alpha() * zmin : kInf;
        double xax = s.xax();

        // An immunization that the bound of the largest payoff already
        // decides, so that the largest is not needed: a strategy above the
        // smallest keeps the two selections apart, the smallest one's term
        // keeps the Nash error bound above the tolerance, and the full
        // selection below would take the same step.
        if (imin >= 0 && known >= 0 && since_sync + 1 < sync_every && zmin < s.z(known)) {
            const double t = std::min(s.alpha() * s.y(imin), xax - min);
            if (t * t >= toll && s.alpha() * s.max_bound() - xax < xax - min) {
                ++since_sync;
                const double delta = min - xax;
                bool do_remove;
                const double mu = iidyn_step(delta, -s.alpha() * zmin - delta, s.alpha() * s.y(imin), do_remove);
                s.step(imin, mu, do_remove);
                ++niter;
                continue;
            }
        }
        s.find_max(imax, zmax);
        known = imax;
        double max = s.alpha() * zmax;

        // The Nash error is at least the terms of the two selected strategies;
        // only when they are small is the whole sum formed.
        double bound = (max - xax) * (max - xax);
        if (imin >= 0 && imin != imax) {
            const double t = std::min(s.alpha() * s.y(imin), xax - min);
            bound += t * t;
        }
        if (!(bound >= toll) || ++since_sync >= sync_every) {
            s.sync();
            since_sync = 0;
            max = s.alpha() * zmax;
            min = imin >= 0 ? s.alpha() * zmin : kInf;
            xax = s.xax();
            if (s.nash_error_below(toll)) break;
        }
        int idx = imax;
        double delta = max - xax;
        if (xax - min > max - xax) {
            idx = imin;
            delta = min - xax;
        }
        if (idx < 0) break;

        const double den = -s.alpha() * (idx == imax ? zmax : zmin) - delta;
        bool do_remove;
        const double mu = iidyn_step(delta, den, s.alpha() * s.y(idx), do_remove);
        s.step(idx, mu, do_remove);
        ++niter;
    }
    s.write(x);
    return niter;
}

}  // namespace gt
}  // namespace ostrel
