// Discrete replicator dynamics: every share grows with its payoff relative to
// the average payoff.
#include <cmath>
#include <memory>

#include "ostrel/iidyn.h"

namespace ostrel {
namespace gt {

int repdyn(const double* A, double* x, int size, double toll) {
    toll = toll * toll;
    const int n = size > 0 ? size : 0;
    std::unique_ptr<double[]> Ax(new double[n]());
    int niter = 0;
    simplexify(x, size);
    for (;;) {
        mult(A, x, size, Ax.get());
        const double xAx = dot(Ax.get(), x, size);
        if (nash_error(x, Ax.get(), xAx, size) < toll) break;
        // A zero or undefined average payoff leaves no step to take (it would
        // divide by it), and the stop test could then never pass.
        if (xAx == 0.0 || std::isnan(xAx)) break;
        mul_scaled(Ax.get(), x, size, 1.0 / xAx);
        niter++;
    }
    return niter;
}

int repdyn_v(const double* A, double* x, int size, double toll, double& error) {
    toll = toll * toll;
    const int n = size > 0 ? size : 0;
    std::unique_ptr<double[]> Ax(new double[n]());
    std::unique_ptr<double[]> xold(new double[n]());
    double xAx = 0.0;
    int niter = 0;
    simplexify(x, size);
    double vel = 2.0 * toll;
    while (vel > toll) {
        mult(A, x, size, Ax.get());
        xAx = dot(Ax.get(), x, size);
        if (xAx == 0.0 || std::isnan(xAx)) break;  // as in repdyn: no step to take
        for (int i = 0; i < size; i++) xold[i] = x[i];
        mul_scaled(Ax.get(), x, size, 1.0 / xAx);
        niter++;
        vel = 0.0;
        for (int i = 0; i < size; i++) vel += (x[i] - xold[i]) * (x[i] - xold[i]);
    }
    // Without a step (toll 0) the error refers to the payoffs of x itself.
    if (niter == 0 && !(vel > toll)) {
        mult(A, x, size, Ax.get());
        xAx = dot(Ax.get(), x, size);
    }
    error = std::sqrt(nash_error(x, Ax.get(), xAx, size));
    return niter;
}

}  // namespace gt
}  // namespace ostrel
