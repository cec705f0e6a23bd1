#include "ostrel/iidyn.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <vector>

#include "ostrel/string_utilities.h"

namespace ostrel {
namespace gt {

bool seeded = false;

namespace {

void seed_once() {
    if (!seeded) {
        std::srand(static_cast<unsigned>(std::time(0)));
        seeded = true;
    }
}

double uniform_draw() { return static_cast<double>(std::rand()) / RAND_MAX; }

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

void mult(const double* A, const double* x, int size, double* y) {
    // Four rows at a time: independent accumulators, each summed in column
    // order, so every entry is bit-identical to the one-row loop.
    int j = 0;
    for (; j + 4 <= size; j += 4) {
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

void vrand(double* x, int size) {
    seed_once();
    for (int i = 0; i < size; ++i) x[i] = uniform_draw();
}

void mrand(double* A, int size, double offset, double density) {
    seed_once();
    for (int j = 0; j < size; ++j) {
        A[static_cast<std::size_t>(j) * size + j] = 0.0;
        for (int i = j + 1; i < size; ++i) {
            const double u = uniform_draw();
            const double v = density >= u ? offset + uniform_draw() : 0.0;
            A[static_cast<std::size_t>(j) * size + i] = v;
            A[static_cast<std::size_t>(i) * size + j] = v;
        }
    }
}

void print(const double* x, int size) {
    for (int i = 0; i < size; ++i)
        if (x[i] > 0) std::cout << i << ":" << x[i] << ", ";
    std::cout << std::endl;
}

void print_masked(const double* x, int size, const bool* mask) {
    for (int i = 0; i < size; ++i)
        if (!mask[i] && x[i] > 0) std::cout << i << ":" << x[i] << ", ";
    std::cout << std::endl;
}

void print_m(const double* A, int size) {
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) std::cout << A[static_cast<std::size_t>(j) * size + i] << " ";
        std::cout << std::endl;
    }
}

double selectStrategy(const double* Ax, const double* x, int size, double& delta, int& idx) {
    double max = -std::numeric_limits<double>::infinity();
    double min = std::numeric_limits<double>::infinity();
    int max_idx = -1;
    int min_idx = -1;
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
    if (xAx - min > max - xAx) {
        idx = min_idx;
        delta = min - xAx;
    }
    return nash_error(x, Ax, xAx, size);
}

namespace {

void write_trace_frame(const std::string& plot_fname, int n, const double* x, int size, std::ostream& gifplot) {
    {
        std::ofstream data((plot_fname + "_" + strutils::ntos(n) + ".dat").c_str());
        for (int i = 0; i < size; ++i) data << i << " " << x[i] << std::endl;
    }
    gifplot << "set output '" << plot_fname << "_" << std::setw(5) << std::setfill('0') << n << ".gif'"
            << std::endl;
    gifplot << "set terminal gif" << std::endl;
    gifplot << "set xlabel 'strategies'\nset ylabel 'population'" << std::endl;
    gifplot << "plot '" << plot_fname << "_" << n << ".dat' with boxes lw 1" << std::endl;
}

}  // namespace

int iidyn(const double* A, double* x, int size, double toll, int max_iters, const std::string& plot_fname) {
    const bool plot_data = !plot_fname.empty();
    int niter = 0;
    std::vector<double> Ax(size > 0 ? size : 0);
    double* ax = Ax.data();

    simplexify(x, size);
    mult(A, x, size, ax);
    toll = toll * toll;

    std::ofstream gifplot;
    if (plot_data) gifplot.open("plotgif.gnuplot", std::ios::out | std::ios::trunc);

    double delta = 0.0;
    int idx = -1;
    while (niter < max_iters) {
        idx = -1;
        const double error = selectStrategy(ax, x, size, delta, idx);
        if (error < toll) break;
        // Nothing to select (no strategies, or payoffs that are not numbers).
        if (idx < 0) break;

        const double* row = A + static_cast<std::size_t>(idx) * size;
        const double den = row[idx] - ax[idx] - delta;
        bool do_remove = false;
        double mu;
        if (delta >= 0) {
            mu = 1.0;
            if (den < 0) {
                const double tmp = -delta / den;
                if (tmp < 1.0) mu = tmp;
                if (mu < 0) mu = 0.0;
            }
        } else {
            mu = x[idx] / (x[idx] - 1.0);
            do_remove = true;
            if (den < 0) {
                const double tmp = -delta / den;
                if (tmp > mu) {
                    mu = tmp;
                    do_remove = false;
                }
            }
            if (mu > 0) mu = 0.0;
        }

        scale(x, size, 1.0 - mu);
        if (do_remove)
            x[idx] = 0.0;
        else
            x[idx] += mu;
        simplexify(x, size);
        linear_comb(row, ax, size, mu);

        if (plot_data) write_trace_frame(plot_fname, niter, x, size, gifplot);
        ++niter;
    }

    if (plot_data) gifplot.close();
    return niter;
}

}  // namespace gt
}  // namespace ostrel
