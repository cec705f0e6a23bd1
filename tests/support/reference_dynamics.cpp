/*
 * Repeats one step until the value from selectStrategy falls below the squared tolerance or
 * max_iters is reached, changing x in place and updating the product Ax with it instead of
 * multiplying again.
 */
#include "reference_dynamics.h"

#include <vector>

#include "ostrel/iidyn.h"

// The solver as a plain sequence of the primitives, one call per step of the
// algorithm: the fused solver must reproduce it bit for bit.
int iidyn_reference(const double* A, double* x, int size, double toll, int max_iters) {
    std::vector<double> Ax(size);
    ostrel::gt::simplexify(x, size);
    ostrel::gt::mult(A, x, size, Ax.data());
    toll *= toll;
    int niter = 0;
    while (niter < max_iters) {
        double delta;
        int idx = -1;
        if (ostrel::gt::selectStrategy(Ax.data(), x, size, delta, idx) < toll || idx < 0) break;
        const double den = A[idx * size + idx] - Ax[idx] - delta;
        bool do_remove = false;
        double mu;
        if (delta >= 0) {
            mu = 1;
            if (den < 0) {
                if (-delta / den < 1) mu = -delta / den;
                if (mu < 0) mu = 0;
            }
        } else {
            // This mu takes x[idx] to zero once the vector is rescaled: x = 0.2 gives mu = -0.25,
            // and 0.2 * 1.25 - 0.25 = 0. An exact 0.0 is stored below so that rounding leaves no
            // residue.
            mu = x[idx] / (x[idx] - 1);
            do_remove = true;
            if (den < 0 && -delta / den > mu) {
                mu = -delta / den;
                do_remove = false;
            }
            if (mu > 0) mu = 0;
        }
        ostrel::gt::scale(x, size, 1 - mu);
        x[idx] = do_remove ? 0.0 : x[idx] + mu;
        ostrel::gt::simplexify(x, size);
        ostrel::gt::linear_comb(A + idx * size, Ax.data(), size, mu);
        ++niter;
    }
    return niter;
}
