// The symmetric sparse payoff matrix put together from its upper triangle.
#pragma once

#include <cstddef>
#include <vector>

#include "matcher/pellanor_candidates.h"

// A = the symmetric matrix of `size` strategies whose upper triangle is
// `upper` (row < col, in (row, column) order): row r holds the entries of
// columns below r, the mirrors of earlier rows' entries, then its own, each
// part in ascending column order; cleared is 0. `work` is scratch (size
// entries).
void assemble_sparse_payoffs(const std::vector<payoff_entry>& upper, std::size_t size,
                             ostrel::gt::sparse_payoffs& A, std::vector<std::size_t>& work);
