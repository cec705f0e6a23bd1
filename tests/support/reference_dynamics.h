// Plain reference versions of the fast solvers, for the tests and the benchmarks.
#pragma once

// Infection-immunization dynamics as a plain sequence of the vector
// primitives, one call per step of the algorithm: the fused solver must
// reproduce it bit for bit. Returns the number of steps.
int iidyn_reference(const double* A, double* x, int size, double toll, int max_iters);
