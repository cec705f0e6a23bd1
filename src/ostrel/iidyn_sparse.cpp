#include "ostrel/iidyn_sparse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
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
constexpr int kGroup = 16;  // blocks under one second-level bound
constexpr double kInf = std::numeric_limits<double>::infinity();

// The smallest (Lowest) or largest of v[k] + off[k] (off null: of v[k]) over
// k < count, taken two lanes at a time; infinite the wrong way when there is
// none. The values are numbers (no NaN).
template <bool Lowest>
double extreme_of(const double* v, const double* off, int count) {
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
// none, two lanes at a time.
inline int first_equal(const double* v, const double* off, int count, double m) {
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

// z += w row, for w >= 0: the upper bounds of the blocks and groups follow
// the raised payoffs (the lower ones still hold). Without branches on the
// data: every entry meets its block's bound, and a group's bound takes the
// best of the row's run through it (the columns ascend, so a group's entries
// come together).
void raise_row(const row_span& row, double w, double* __restrict z, double* __restrict bmax,
               double* __restrict gmax) {
    constexpr unsigned kSpan = kBlock * kGroup;
    unsigned run_group = 0;
    double run = -kInf;
    for (std::size_t e = 0; e < row.size; ++e) {
        const unsigned j = static_cast<unsigned>(row.cols[e]);
        const double v = z[j] + w * row.values[e];
        z[j] = v;
        double& bound = bmax[j / kBlock];
        bound = v > bound ? v : bound;
        if (j / kSpan != run_group) {
            gmax[run_group] = std::max(gmax[run_group], run);
            run_group = j / kSpan;
            run = v;
        } else {
            run = v > run ? v : run;
        }
    }
    gmax[run_group] = std::max(gmax[run_group], run);
}

// z += w row, for w < 0: the lower bounds over the support follow, the
// support's payoffs being z + off_support (off_support infinite elsewhere).
void lower_row(const row_span& row, double w, double* __restrict z, const double* __restrict off_support,
               double* __restrict bmin, double* __restrict gmin) {
    constexpr unsigned kSpan = kBlock * kGroup;
    unsigned run_group = 0;
    double run = kInf;
    for (std::size_t e = 0; e < row.size; ++e) {
        const unsigned j = static_cast<unsigned>(row.cols[e]);
        const double v = z[j] + w * row.values[e];
        z[j] = v;
        const double on = v + off_support[j];
        double& bound = bmin[j / kBlock];
        bound = on < bound ? on : bound;
        if (j / kSpan != run_group) {
            gmin[run_group] = std::min(gmin[run_group], run);
            run_group = j / kSpan;
            run = on;
        } else {
            run = on < run ? on : run;
        }
    }
    gmin[run_group] = std::min(gmin[run_group], run);
}

// The state of one solve: x = alpha y and A x = alpha z, the support as an
// offset (0 on it, infinity off it) so that z + offset is z on the support,
// and per block of kBlock strategies an upper bound of z over the block and a
// lower bound of z over the block's support, per group of kGroup blocks the
// bounds of its blocks' bounds. A step changes z only on its row's nonzeros
// and widens the bounds there; a search makes the bounds it looks at exact.
class sparse_solve {
public:
    sparse_solve(const sparse_payoffs& A, sparse_dynamics_buffers& buf)
        : A_(A), n_(A.size), y_(buf.y), off_support_(buf.off_support), z_(buf.z), bmax_(buf.block_max), bmin_(buf.block_min),
          gmax_(buf.group_max), gmin_(buf.group_min), group_opened_(buf.group_opened), support_count_(buf.support_count) {
        nb_ = (n_ + kBlock - 1) / kBlock;
        ng_ = (nb_ + kGroup - 1) / kGroup;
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
        gmax_.resize(ng_);
        gmin_.resize(ng_);
        group_opened_.resize(ng_);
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

    // The largest z (lowest index on a tie) and the smallest z on the support.
    // The bounds are looked at in two levels: a group's bound covers its
    // blocks' bounds, a block's bound its strategies. Best first: the most
    // promising group is opened, in it the most promising block made exact,
    // and so on while a bound could still beat (or tie at a lower index) the
    // best so far.
    void find_max(int& idx, double& value) {
        idx = -1;
        value = -kInf;
        best_first(gmax_.data(), 0, ng_, group_opened_.data(), kGroup * kBlock, idx, value, above(),
                   [&](int g) { open_max(g, idx, value); });
    }
    void find_min(int& idx, double& value) {
        idx = -1;
        value = kInf;
        best_first(gmin_.data(), 0, ng_, group_opened_.data(), kGroup * kBlock, idx, value, below(),
                   [&](int g) { open_min(g, idx, value); });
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
            raise_row(row, w, z, bmax_.data(), gmax_.data());
        else
            lower_row(row, w, z, off_support_.data(), bmin_.data(), gmin_.data());
        const bool was_on_support = on_support(idx);
        refresh_support(idx);
        const int b = idx / kBlock;
        if (was_on_support && !on_support(idx)) {
            // It was likely its block's smallest: the block's and the group's
            // lower bounds made exact now, so that the next search is not
            // led to them.
            tighten_min(b);
            const int g = b / kGroup, lo = g * kGroup, hi = std::min(nb_, lo + kGroup);
            double mn = kInf;
            for (int k = lo; k < hi; ++k) mn = std::min(mn, bmin_[k]);
            gmin_[g] = mn;
        } else if (on_support(idx) && z_[idx] < bmin_[b]) {
            bmin_[b] = z_[idx];
            if (z_[idx] < gmin_[b / kGroup]) gmin_[b / kGroup] = z_[idx];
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
    double max_bound() const {
        double m = -kInf;
        for (int g = 0; g < ng_; ++g) m = std::max(m, gmax_[g]);
        return m;
    }

private:
    void tighten_all() {
        for (int b = 0; b < nb_; ++b) tighten_max(b), tighten_min(b);
        for (int g = 0; g < ng_; ++g) {
            const int lo = g * kGroup, hi = std::min(nb_, lo + kGroup);
            double mx = -kInf, mn = kInf;
            for (int b = lo; b < hi; ++b) mx = std::max(mx, bmax_[b]), mn = std::min(mn, bmin_[b]);
            gmax_[g] = mx;
            gmin_[g] = mn;
        }
    }
    // The orders of the two searches, as types so that they are inlined.
    struct above {
        bool operator()(double a, double b) const { return a > b; }
    };
    struct below {
        bool operator()(double a, double b) const { return a < b; }
    };

    // Whether entry k of a bound, covering `span` strategies from k x span
    // on, could hold a strategy that beats the best so far (idx, value) or
    // ties with it at a lower index.
    template <typename Better>
    static bool could_beat(double v, int k, int span, int idx, double value, Better better) {
        return better(v, value) || (v == value && (idx < 0 || static_cast<long long>(k) * span < idx));
    }

    // Of the entries lo .. hi - 1 of `bound` not opened yet, the one with the
    // best bound (the lowest entry on a tie) among those that could beat the
    // best so far; -1 when none could.
    template <typename Better>
    static int most_promising(const double* bound, int lo, int hi, const std::uint8_t* opened, int span, int idx,
                              double value, Better better) {
        int pick = -1;
        for (int k = lo; k < hi; ++k) {
            if (opened[k - lo]) continue;
            const double v = bound[k];
            if (!could_beat(v, k, span, idx, value, better)) continue;
            if (pick < 0 || better(v, bound[pick])) pick = k;
        }
        return pick;
    }

    // Opens the entries lo .. hi - 1 of `bound` best first (open(k) makes
    // what entry k covers exact and updates idx and value) while one could
    // still beat the best so far. Opening never changes the bounds of the
    // entries not opened, and what could beat the best after an opening could
    // before it, so one sweep finds the first two to open; only when the
    // second still could after the first, the rest go through most_promising
    // (`opened` is its scratch, hi - lo entries).
    template <typename Better, typename Open>
    static void best_first(const double* bound, int lo, int hi, std::uint8_t* opened, int span, int& idx,
                           double& value, Better better, Open open) {
        int first = -1, second = -1;
        for (int k = lo; k < hi; ++k) {
            const double v = bound[k];
            if (!could_beat(v, k, span, idx, value, better)) continue;
            if (first < 0 || better(v, bound[first])) {
                second = first;
                first = k;
            } else if (second < 0 || better(v, bound[second])) {
                second = k;
            }
        }
        if (first < 0) return;
        open(first);
        if (second < 0 || !could_beat(bound[second], second, span, idx, value, better)) return;
        std::fill(opened, opened + (hi - lo), 0);
        opened[first - lo] = 1;
        int k;
        while ((k = most_promising(bound, lo, hi, opened, span, idx, value, better)) >= 0) {
            opened[k - lo] = 1;
            open(k);
        }
    }

    // Opens group g: blocks made exact best first while one could hold a
    // better strategy, then the group's bound made the best of its blocks'.
    void open_max(int g, int& idx, double& value) {
        const int lo = g * kGroup, hi = std::min(nb_, lo + kGroup);
        std::uint8_t opened[kGroup];
        best_first(bmax_.data(), lo, hi, opened, kBlock, idx, value, above(), [&](int b) {
            int i;
            double v;
            tighten_max(b, &i, &v);
            if (i >= 0 && (idx < 0 || v > value || (v == value && i < idx))) idx = i, value = v;
        });
        double mx = -kInf;
        for (int k = lo; k < hi; ++k) mx = std::max(mx, bmax_[k]);
        gmax_[g] = mx;
    }
    void open_min(int g, int& idx, double& value) {
        const int lo = g * kGroup, hi = std::min(nb_, lo + kGroup);
        std::uint8_t opened[kGroup];
        best_first(bmin_.data(), lo, hi, opened, kBlock, idx, value, below(), [&](int b) {
            int i;
            double v;
            tighten_min(b, &i, &v);
            if (i >= 0 && (idx < 0 || v < value || (v == value && i < idx))) idx = i, value = v;
        });
        double mn = kInf;
        for (int k = lo; k < hi; ++k) mn = std::min(mn, bmin_[k]);
        gmin_[g] = mn;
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
    std::vector<double>& gmax_;
    std::vector<double>& gmin_;
    int ng_ = 0;
    std::vector<std::uint8_t>& group_opened_;  // of the search under way
    std::vector<int>& support_count_;          // per block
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
