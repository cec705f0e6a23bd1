// Infection-immunization dynamics on a sparse symmetric payoff matrix, with
// steps that cost what the nonzeros of the selected row cost, not the size of
// the game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel {
namespace gt {

// A symmetric matrix in compressed rows: row i holds the columns
// cols[starts[i] .. starts[i + 1]) in ascending order and their values; entry
// e's mirror (j, i) sits at mirror[e]. Absent entries are 0; the diagonal is
// never stored (it is 0).
struct sparse_payoffs {
    int size = 0;
    std::vector<std::size_t> starts;
    std::vector<std::int32_t> cols;
    std::vector<double> values;
    std::vector<std::uint32_t> mirror;

    std::size_t cleared = 0;  // stored entries set to 0 since the last compaction

    std::size_t nonzeros() const { return cols.size(); }
    // Sets row and column i to 0.
    void clear_strategy(int i);
    // Drops the stored zeros when they are a good share of the entries, so
    // that later products and steps skip them (sums keep their order).
    void compact_if_worthwhile(std::vector<std::uint32_t>& scratch);
};

// y = A x, each entry summed over its row's columns in ascending order.
void mult_sparse(const sparse_payoffs& A, const double* x, double* y);

// Scratch of iidyn_sparse, kept from solve to solve.
struct sparse_dynamics_buffers {
    std::vector<double> y, z;              // x = alpha y and A x = alpha z
    std::vector<double> off_support;       // 0 where y > 0, infinity elsewhere
    std::vector<double> block_max, block_min;
    std::vector<int> search_order;         // blocks a search still has to open
    std::vector<int> support_count;        // strategies on the support, per block
    std::vector<std::uint32_t> compaction;
};

// The solve of iidyn on A (x normalised first, same selection rule, step and
// stopping test), with x and A x kept up to a common scale factor so that a
// step touches only the selected strategy and its row's nonzeros, and the
// largest payoff and the smallest one on the support found from per-block
// bounds. Rounding differs from iidyn; the selections follow the same rule.
// Returns the number of steps.
int iidyn_sparse(const sparse_payoffs& A, double* x, double toll, int max_iters, sparse_dynamics_buffers& buf);

}  // namespace gt
}  // namespace ostrel
