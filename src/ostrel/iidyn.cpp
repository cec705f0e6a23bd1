/*
 * Evolves a vector of strategy shares x against a square payoff matrix until its squared Nash
 * error falls below a tolerance, nothing can be selected, or the step limit is reached. iidyn
 * normalises x and multiplies out Ax once; each step then picks one strategy, gets a step size
 * from iidyn_step, and updates x and Ax together in linear time. That update reads a row of A
 * where the algebra needs a column, so A must be symmetric. The vector helpers define the
 * arithmetic that the fused step reproduces; where a helper takes a mask, true means the entry is
 * left out.
 */
#include "ostrel/iidyn.h"
#include "ostrel/iidyn_step.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <ostream>
#include <vector>

#include "ostrel/string_utilities.h"

namespace ostrel {
namespace gt {

namespace {

// The division makes 1.0 reachable, when next() returns RAND_MAX.
double uniform_draw(random_source& rng) { return static_cast<double>(rng.next()) / RAND_MAX; }

}  // namespace

double dot(const double* x, const double* y, int size) {
    double sum = 0.0;
    for (int i = 0; i < size; ++i) sum += x[i] * y[i];
    return sum;
}

double dot_m(const double* x, const double* y, int size, const bool* mask) {
    double sum = 0.0;
    for (int i = 0; i < size; ++i)
        if (!mask[i]) sum += x[i] * y[i];
    return sum;
}

// y must not overlap x, because entries of y are stored while later rows still have to read all of
// x.
void mult(const double* A, const double* x, int size, double* y) {
    // Four rows at a time: independent accumulators, each summed in column
    // order, so every entry is bit-identical to the one-row loop.
    int j = 0;
    for (; j + 4 <= size; j += 4) {
        // The index is widened before multiplying: with size 50000 the last rows start near
        // element 2.5 billion, beyond a 32-bit int.
        const double* r0 = A + static_cast<std::size_t>(j) * size;
        const double* r1 = r0 + size;
        const double* r2 = r1 + size;
        const double* r3 = r2 + size;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int i = 0; i < size; ++i) {
            const double xi = x[i];
            s0 += r0[i] * xi;
            s1 += r1[i] * xi;
            s2 += r2[i] * xi;
            s3 += r3[i] * xi;
        }
        y[j] = s0;
        y[j + 1] = s1;
        y[j + 2] = s2;
        y[j + 3] = s3;
    }
    for (; j < size; ++j) {
        const double* row = A + static_cast<std::size_t>(j) * size;
        double s = 0.0;
        for (int i = 0; i < size; ++i) s += row[i] * x[i];
        y[j] = s;
    }
}

// Masked rows are skipped entirely, so their entries in y keep whatever they held before the call.
void mult_m(const double* A, const double* x, int size, double* y, const bool* mask) {
    for (int j = 0; j < size; ++j) {
        if (mask[j]) continue;
        const double* row = A + static_cast<std::size_t>(j) * size;
        double s = 0.0;
        for (int i = 0; i < size; ++i)
            if (!mask[i]) s += row[i] * x[i];
        y[j] = s;
    }
}

void scale(double* x, int size, double c) {
    for (int i = 0; i < size; ++i) x[i] *= c;
}

void scale_m(double* x, int size, double c, const bool* mask) {
    for (int i = 0; i < size; ++i)
        if (!mask[i]) x[i] *= c;
}

void mul_scaled(const double* x, double* y, int size, double c) {
    for (int i = 0; i < size; ++i) y[i] = y[i] * (x[i] * c);
}

void linear_comb(const double* x, double* y, int size, double alfa) {
    for (int i = 0; i < size; ++i) y[i] = (x[i] - y[i]) * alfa + y[i];
}

void linear_comb_m(const double* x, double* y, int size, double alfa, const bool* mask) {
    for (int i = 0; i < size; ++i)
        if (!mask[i]) y[i] = (x[i] - y[i]) * alfa + y[i];
}

void set_m(double* x, int size, double c, bool* mask) {
    for (int i = 0; i < size; ++i)
        if (!mask[i]) x[i] = c;
}

// Clamps, then divides by the sum, so {2, -1, 2} becomes {0.5, 0, 0.5}. With no positive entry the
// sum is 0 and the division yields NaN; iidyn then finds no strategy to select and stops.
void simplexify(double* x, int size) {
    double sum = 0.0;
    for (int i = 0; i < size; ++i) {
        if (x[i] >= 0)
            sum += x[i];
        else
            x[i] = 0.0;  // negative or not a number
    }
    for (int i = 0; i < size; ++i) x[i] = x[i] / sum;
}

void simplexify_m(double* x, int size, const bool* mask) {
    double sum = 0.0;
    for (int i = 0; i < size; ++i) {
        if (mask[i]) continue;
        if (x[i] >= 0)
            sum += x[i];
        else
            x[i] = 0.0;
    }
    for (int i = 0; i < size; ++i)
        if (!mask[i]) x[i] = x[i] / sum;
}

// Each term is the smaller of the share and its payoff shortfall, squared. With xAx = 0.5, an
// unused strategy earning 0.3 adds nothing, while one earning 0.8 adds (-0.3)^2 = 0.09, since it
// would be worth adopting.
double nash_error(const double* x, const double* Ax, double xAx, int size) {
    double err = 0.0;
    for (int i = 0; i < size; ++i) {
        const double d = xAx - Ax[i];
        const double t = d > x[i] ? x[i] : d;
        err += t * t;
    }
    return err;
}

double nash_error_m(const double* x, const double* Ax, double xAx, int size, const bool* mask) {
    double err = 0.0;
    for (int i = 0; i < size; ++i) {
        if (mask[i]) continue;
        const double d = xAx - Ax[i];
        const double t = d > x[i] ? x[i] : d;
        err += t * t;
    }
    return err;
}

void vrand(double* x, int size, random_source& rng) {
    for (int i = 0; i < size; ++i) x[i] = uniform_draw(rng);
}

// Fills a symmetric matrix with a zero diagonal. The second draw happens only for entries that
// pass the density test, so changing density also shifts which random numbers later entries
// receive.
void mrand(double* A, int size, double offset, double density, random_source& rng) {
    for (int j = 0; j < size; ++j) {
        A[static_cast<std::size_t>(j) * size + j] = 0.0;
        for (int i = j + 1; i < size; ++i) {
            const double u = uniform_draw(rng);
            const double v = density >= u ? offset + uniform_draw(rng) : 0.0;
            A[static_cast<std::size_t>(j) * size + i] = v;
            A[static_cast<std::size_t>(i) * size + j] = v;
        }
    }
}

void print(const double* x, int size, message_sink& sink) {
    std::ostream& out = sink.out();
    for (int i = 0; i < size; ++i)
        if (x[i] > 0) out << i << ":" << x[i] << ", ";
    out << std::endl;
}

void print_masked(const double* x, int size, const bool* mask, message_sink& sink) {
    std::ostream& out = sink.out();
    for (int i = 0; i < size; ++i)
        if (!mask[i] && x[i] > 0) out << i << ":" << x[i] << ", ";
    out << std::endl;
}

// Takes no mask, unlike the other helpers ending in _m: it prints the full matrix, one row per
// line.
void print_m(const double* A, int size, message_sink& sink) {
    std::ostream& out = sink.out();
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) out << A[static_cast<std::size_t>(j) * size + i] << " ";
        out << std::endl;
    }
}

namespace {

// Steps 1-5 of the selection; returns xAx.
double select_strategy(const double* Ax, const double* x, int size, double& delta, int& idx) {
    double max = -std::numeric_limits<double>::infinity();
    double min = std::numeric_limits<double>::infinity();
    int max_idx = -1;
    int min_idx = -1;
    // The best payoff is sought among all strategies, but the worst only among those with a
    // positive share, since an absent strategy cannot be reduced. Strict comparisons keep the
    // lowest index on ties and never accept NaN, so idx stays -1 when every payoff is NaN.
    for (int i = 0; i < size; ++i) {
        if (Ax[i] > max) {
            max = Ax[i];
            max_idx = i;
        }
        if (x[i] > 0 && Ax[i] < min) {
            min = Ax[i];
            min_idx = i;
        }
    }
    const double xAx = dot(Ax, x, size);
    idx = max_idx;
    delta = max - xAx;
    // The larger deviation from the mean wins, and the sign of delta tells growth from shrinkage.
    // For x = {0.25, 0.75} and Ax = {0, 1}, xAx is 0.75; the worst lies 0.75 below and the best
    // 0.25 above, so idx = 0 and delta = -0.75.
    if (xAx - min > max - xAx) {
        idx = min_idx;
        delta = min - xAx;
    }
    return xAx;
}

// Whether nash_error(x, Ax, xAx, size) < toll2, decided without its serial
// sum where possible. The terms are non-negative, so any summation order lies
// within a relative 2 (n - 1) u of the exact sum; four interleaved sums settle
// the comparison unless they land within that band, and then the sum is taken
// in index order as defined.
bool nash_error_below(const double* x, const double* Ax, double xAx, int size, double toll2) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= size; i += 4)
        for (int k = 0; k < 4; ++k) {
            const double d = xAx - Ax[i + k];
            const double t = d > x[i + k] ? x[i + k] : d;
            s[k] += t * t;
        }
    for (; i < size; ++i) {
        const double d = xAx - Ax[i];
        const double t = d > x[i] ? x[i] : d;
        s[0] += t * t;
    }
    const double approx = (s[0] + s[1]) + (s[2] + s[3]);
    if (std::isfinite(approx)) {
        // The band is wider than the bound above, which leaves room for rounding in the margin
        // itself; for size 1000 it is about 8.9e-13 of approx.
        const double margin = 8.0 * static_cast<double>(size) * (std::numeric_limits<double>::epsilon() / 2) * approx;
        if (approx - margin > toll2) return false;
        if (approx + margin < toll2) return true;
    }
    return nash_error(x, Ax, xAx, size) < toll2;
}

}  // namespace

double selectStrategy(const double* Ax, const double* x, int size, double& delta, int& idx) {
    const double xAx = select_strategy(Ax, x, size, delta, idx);
    return nash_error(x, Ax, xAx, size);
}

namespace {

// The script lives beside the frames it plots.
std::string trace_script_path(const std::string& plot_fname) {
    return (std::filesystem::path(plot_fname).parent_path() / "plotgif.gnuplot").string();
}

void write_trace_frame(const std::string& plot_fname, int n, const double* x, int size, std::ostream& gifplot) {
    {
        std::ofstream data((plot_fname + "_" + strutils::ntos(n) + ".dat").c_str());
        for (int i = 0; i < size; ++i) data << i << " " << x[i] << std::endl;
    }
    // setw applies only to the next output, so frame 7 gets the image suffix _00007.gif while the
    // plot command below names _7.dat, without padding.
    gifplot << "set output '" << plot_fname << "_" << std::setw(5) << std::setfill('0') << n << ".gif'"
            << std::endl;
    gifplot << "set terminal gif" << std::endl;
    gifplot << "set xlabel 'strategies'\nset ylabel 'population'" << std::endl;
    gifplot << "plot '" << plot_fname << "_" << n << ".dat' with boxes lw 1" << std::endl;
}

}  // namespace

// One step's updates after the step size is known, fused into two passes with
// the next selection; the arithmetic and its order are exactly those of
// scale, the share update, simplexify, linear_comb and selectStrategy run one
// after another.
namespace {

// Returns the new xAx.
double step_and_select(const double* row, double* x, double* Ax, int size, double mu, int idx, bool do_remove,
                       double& delta, int& next_idx) {
    // idx must be a valid index here, as its entry is updated unconditionally; iidyn leaves its
    // loop before this call when idx is negative.
    const double c = 1.0 - mu;
    double sum = 0.0;
    auto scale_and_clamp = [&](int i) {
        double v = x[i] * c;
        // Removal writes an exact zero because rounding could leave a tiny positive share, which
        // would keep the strategy in the x > 0 support. A share of 0.2 vanishes at mu = -0.25: 0.2
        // * 1.25 - 0.25 = 0.
        if (i == idx) v = do_remove ? 0.0 : v + mu;
        if (v >= 0)
            sum += v;
        else
            v = 0.0;
        x[i] = v;
    };
    for (int i = 0; i < idx; ++i) scale_and_clamp(i);
    scale_and_clamp(idx);
    for (int i = idx + 1; i < size; ++i) scale_and_clamp(i);

    double max = -std::numeric_limits<double>::infinity();
    double min = std::numeric_limits<double>::infinity();
    int max_idx = -1;
    int min_idx = -1;
    double xAx = 0.0;
    for (int i = 0; i < size; ++i) {
        const double xi = x[i] / sum;
        x[i] = xi;
        // Moves Ax towards row idx by the same mu that moved x towards e_idx, which avoids a full
        // matrix product. Selection can share this pass because sum is already final.
        const double a = (row[i] - Ax[i]) * mu + Ax[i];
        Ax[i] = a;
        if (a > max) {
            max = a;
            max_idx = i;
        }
        if (xi > 0 && a < min) {
            min = a;
            min_idx = i;
        }
        xAx += a * xi;
    }
    // idx was passed by value, so the caller may hand in the same variable for next_idx.
    next_idx = max_idx;
    delta = max - xAx;
    if (xAx - min > max - xAx) {
        next_idx = min_idx;
        delta = min - xAx;
    }
    return xAx;
}

}  // namespace

// x is both the start and the result, and is normalised even when max_iters is 0. The return value
// counts completed steps, so a start that already meets the tolerance gives 0.
int iidyn(const double* A, double* x, int size, double toll, int max_iters, const std::string& plot_fname) {
    const bool plot_data = !plot_fname.empty();
    int niter = 0;
    std::vector<double> Ax(size > 0 ? size : 0);
    double* ax = Ax.data();

    simplexify(x, size);
    mult(A, x, size, ax);
    // nash_error adds up squares, so the tolerance is squared once here to compare without a
    // square root: 1e-3 becomes 1e-6.
    toll = toll * toll;

    std::ofstream gifplot;
    if (plot_data) gifplot.open(trace_script_path(plot_fname), std::ios::out | std::ios::trunc);

    double delta = 0.0;
    int idx = -1;
    double xAx = niter < max_iters ? select_strategy(ax, x, size, delta, idx) : 0.0;
    while (niter < max_iters) {
        if (nash_error_below(x, ax, xAx, size, toll)) break;
        // Nothing to select (no strategies, or payoffs that are not numbers).
        if (idx < 0) break;

        const double* row = A + static_cast<std::size_t>(idx) * size;
        // As delta is ax[idx] - xAx, this equals row[idx] - 2 ax[idx] + xAx, the curvature of the
        // mean payoff along the line from x to e_idx.
        const double den = row[idx] - ax[idx] - delta;
        bool do_remove;
        const double mu = iidyn_step(delta, den, x[idx], do_remove);

        // x <- (1 - mu) x + mu e_idx, then Ax by the rank-one update.
        xAx = step_and_select(row, x, ax, size, mu, idx, do_remove, delta, idx);

        // Written before niter grows, so frame 0 shows the shares after the first step, not the
        // starting point.
        if (plot_data) write_trace_frame(plot_fname, niter, x, size, gifplot);
        ++niter;
    }

    if (plot_data) gifplot.close();
    return niter;
}

}  // namespace gt
}  // namespace ostrel
