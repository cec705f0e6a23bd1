// Plain reference versions of the sparse payoff matrix's assembly and
// compaction, for the tests and the benchmarks: the fast ones must give the
// same arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/iidyn_sparse.h"
#include "matcher/pellanor_candidates.h"

// A = both triangles from the upper one (row < col, in (row, column) order), each
// entry written to its two rows through a cursor per row.
void assemble_sparse_payoffs_reference(const std::vector<payoff_entry>& upper, int size, ostrel::gt::sparse_payoffs& A);

// The stored zeros dropped (whatever their share), mirrors remapped through a
// table of new positions.
void compact_sparse_payoffs_reference(ostrel::gt::sparse_payoffs& A);

// y = A x, each row summed over its entries in order.
void mult_sparse_reference(const ostrel::gt::sparse_payoffs& A, const double* x, double* y);
