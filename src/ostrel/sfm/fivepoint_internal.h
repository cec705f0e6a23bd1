// Internals of the five-point solver, exposed for tests and benchmarks only.
#pragma once

namespace fivepoint_detail {

// X = AL^-1 AR for row-major 10 x 10 AL and AR, one LU shared by the ten
// right-hand sides. Bit for bit the result of solve_separately.
void solve_shared_factorisation(double* AL, double* AR, double* X);

// The same through ten dgesv_driver calls, one per column of AR.
void solve_separately(double* AL, double* AR, double* X);

}  // namespace fivepoint_detail
