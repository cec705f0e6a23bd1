// Internals of the two-view geometry, exposed for tests and benchmarks only.
#pragma once

#include <vector>

#include "ostrel/math3d.h"
#include "ostrel/message_sink.h"

namespace sfm_detail {

// X = AL^-1 AR for row-major 10 x 10 AL and AR, one LU shared by the ten
// right-hand sides. Bit for bit the result of solve_separately with the reference
// LAPACK, which solves each column alone; optimised libraries may differ in the last bits.
// A singular AL gets the ten messages of the ten solves, on the sink's out().
void solve_shared_factorisation(double* AL, double* AR, double* X,
                                ostrel::message_sink& sink = ostrel::console_sink());

// The same through ten dgesv_driver calls, one per column of AR.
void solve_separately(double* AL, double* AR, double* X, ostrel::message_sink& sink = ostrel::console_sink());

// evaluate_fundamental as one plain loop; the blocked version must agree bit for bit.
int evaluate_fundamental_reference(const double* F, const std::vector<ostrel::point3d>& homog_i,
                                   const std::vector<ostrel::point3d>& homog_j, double thresh, double& score,
                                   std::vector<bool>& outliers);

}  // namespace sfm_detail
