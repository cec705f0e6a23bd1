// Levenberg-Marquardt least squares over MINPACK's lmdif1_ and lmdif_.
#include <algorithm>
#include <ctime>
#include <vector>

#include "ostrel/sfm/lapack.h"
#include "ostrel/sfm/matrix.h"

namespace {

// The void pointer hides the signature from the compiler, so a callback of another form compiles
// and fails only when MINPACK calls it.
minpack_func_mn as_callback(void* fcn) { return reinterpret_cast<minpack_func_mn>(fcn); }

// What lmdif_ reports through info, one line each.
const char* outcome_text(int info) {
    // The default also catches 8 (gtol too small) and the negative values lmdif_ returns when the
    // callback stops the run through iflag.
    switch (info) {
    case 0: return "Improper input parameters";
    case 1: return "Sum of squares tolerance reached";
    case 2: return "x is within tolerance";
    case 3: return "Sum of squares and x are within tolerance";
    case 4: return "fvec orthogonal";
    case 5: return "max function calls made";
    case 6: return "tolerance is too small (squares)";
    case 7: return "tolerance is too small (x)";
    default: return "???";
    }
}

void print_outcome(int info, ostrel::message_sink& sink) {
    ostrel::print_formatted(sink.out(), "%s\n", outcome_text(info));
}

// lmdif_ with the library's fixed settings; leaves the factored Jacobian in
// fjac (column-major, leading dimension m) and the column pivots in ipvt.
int run_lmdif(void* fcn, int m, int n, double* xvec, double tol, int maxfev, std::vector<double>& fjac,
              std::vector<int>& ipvt) {
    std::vector<double> fvec(m), diag(n), qtf(n), wa1(n), wa2(n), wa3(n), wa4(m);
    fjac.assign(static_cast<size_t>(m) * n, 0.0);
    ipvt.assign(n, 0);
    // With epsfcn = 0 the difference steps are based on machine precision.
    const double ftol = tol, xtol = tol, gtol = 0.0, epsfcn = 0.0, factor = 100.0;
    // Mode 1 lets lmdif_ scale the variables itself, so diag needs no values beforehand. Because
    // nprint is 1, fcn is also called with iflag = 0 for progress output and must leave fvec alone
    // then.
    const int mode = 1, nprint = 1, ldfjac = m;
    int info = 0, nfev = 0;
    lmdif_(as_callback(fcn), &m, &n, xvec, fvec.data(), &ftol, &xtol, &gtol, &maxfev, &epsfcn, diag.data(), &mode,
           &factor, &nprint, &info, &nfev, fjac.data(), &ldfjac, ipvt.data(), qtf.data(), wa1.data(), wa2.data(),
           wa3.data(), wa4.data());
    return info;
}

}  // namespace

void lmdif_driver(void* fcn, int m, int n, double* xvec, double tol, ostrel::message_sink& sink) {
    if (n > m) {
        ostrel::print_formatted(sink.out(), "Error: lmdif called with n > m\n");
        return;
    }
    // The workspace lmdif1_ requires: m = 20 and n = 6 give 120 + 30 + 20 = 170 doubles.
    int lwa = m * n + 5 * n + m;
    std::vector<double> fvec(m), wa(std::max(lwa, 1));
    std::vector<int> iwa(std::max(n, 1));
    int info = 0;
    lmdif1_(as_callback(fcn), &m, &n, xvec, fvec.data(), &tol, &info, iwa.data(), wa.data(), &lwa);
}

void lmdif_driver2(void* fcn, int m, int n, double* xvec, double tol, ostrel::message_sink& sink) {
    if (n > m) {
        ostrel::print_formatted(sink.out(), "Error: lmdif called with n > m\n");
        return;
    }
    std::vector<double> fjac;
    std::vector<int> ipvt;
    // Each difference Jacobian costs n evaluations out of this limit, which is 1400 for n = 6.
    print_outcome(run_lmdif(fcn, m, n, xvec, tol, 200 * (n + 1), fjac, ipvt), sink);
}

void lmdif_driver3(void* fcn, int m, int n, double* xvec, double tol, int maxfev, double* H,
                   ostrel::message_sink& sink) {
    if (n > m) {
        ostrel::print_formatted(sink.out(), "Error: lmdif called with n > m\n");
        return;
    }
    if (maxfev == -1) maxfev = 200 * (n + 1);
    std::vector<double> fjac;
    std::vector<int> ipvt;
    print_outcome(run_lmdif(fcn, m, n, xvec, tol, maxfev, fjac, ipvt), sink);
    if (H == NULL) return;

    // J * P = Q * R, so J^T J = P R^T R P^T with P the pivoting that lmdif_ chose.
    const size_t nn = static_cast<size_t>(n) * n;
    std::vector<double> Rn(nn, 0.0), P(nn, 0.0), tmp(nn);
    // Only the upper triangle is R; below it lmdif_ leaves other data. This also turns
    // column-major into row-major: for m = 10 and n = 3, entry (1, 2) moves from fjac[21] to
    // Rn[5].
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) Rn[i * n + j] = fjac[static_cast<size_t>(j) * m + i];

    const clock_t start = clock();
    matrix_transpose_product(n, n, n, n, Rn.data(), Rn.data(), H, sink);
    for (int i = 0; i < n; i++) {
        // Pivots count from 1. If lmdif_ rejects its input, ipvt still holds the zeros from
        // run_lmdif, and p = -1 is caught below.
        const int p = ipvt[i] - 1;
        if (p < 0 || p >= n) {
            ostrel::print_formatted(sink.out(), "[lmdif_driver3] Error: p < 0\n");
            continue;
        }
        // This array is the transpose of the P in the formula above, hence P^T H P below. Pivots
        // {2, 3, 1} move entry (0, 1) of R^T R to (1, 2).
        P[i * n + p] = 1.0;
    }
    // The product needs tmp, since matrix_transpose_product cannot write over its own input.
    matrix_transpose_product(n, n, n, n, P.data(), H, tmp.data(), sink);
    matrix_product(n, n, n, n, tmp.data(), P.data(), H, sink);
    const clock_t end = clock();
    ostrel::print_formatted(sink.out(), "[lmdif_driver3] post-process took %0.3fs\n",
                            static_cast<double>(end - start) / CLOCKS_PER_SEC);
}
