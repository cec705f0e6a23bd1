// Both triangles are written in one sweep over the rows, each row's lower part
// and then its upper part, so that cols and values are written in order. Row
// r's lower part holds the transposes of the entries (c, r), c < r, which are
// met in the upper list in ascending c as the sweep goes through rows c: each
// of them leaves its index in the upper list at its lower slot (in mirror, the
// one write out of order), and row r's turn reads them back from there.
#include "matcher/sparse_payoff_assembly.h"

#include <cstdint>

#include "ostrel/iidyn_sparse.h"
#include "matcher/prefault.h"

namespace {

// How far ahead the lower parts' reads of the upper list, and the upper
// parts' writes of indices to lower slots, fetch their lines.
constexpr std::size_t kAhead = 32;
constexpr std::size_t kStash = 32;

}  // namespace

void assemble_sparse_payoffs(const std::vector<payoff_entry>& upper, std::size_t size,
                             ostrel::gt::sparse_payoffs& A, std::vector<std::size_t>& work) {
    const std::size_t n = size, m = upper.size();
    A.size = static_cast<int>(n);
    A.cleared = 0;
    A.starts.assign(n + 1, 0);
    for (const payoff_entry& e : upper) ++A.starts[e.row + 1], ++A.starts[e.col + 1];
    for (std::size_t r = 0; r < n; ++r) A.starts[r + 1] += A.starts[r];
    const std::size_t nnz = A.starts[n];
    resize_prefaulted(A.cols, nnz);
    resize_prefaulted(A.values, nnz);
    resize_prefaulted(A.mirror, nnz);
    std::int32_t* cols = A.cols.data();
    double* values = A.values.data();
    std::uint32_t* mirror = A.mirror.data();
    const payoff_entry* up = upper.data();

    // slot[r]: until row r's turn the next free slot of its lower part; from
    // then on the position of row r's first upper entry less its index in the
    // upper list, so that entry k of row r sits at k + slot[r].
    std::vector<std::size_t>& slot = work;
    slot.assign(A.starts.begin(), A.starts.end() - 1);
    std::size_t k = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t first = A.starts[r], middle = slot[r];
        for (std::size_t e = first; e < middle; ++e) {
            if (e + kAhead < middle) __builtin_prefetch(up + mirror[e + kAhead]);
            const std::size_t from = mirror[e];
            const payoff_entry& p = up[from];
            cols[e] = p.row;
            values[e] = p.value;
            mirror[e] = static_cast<std::uint32_t>(from + slot[p.row]);
        }
        slot[r] = middle - k;
        for (std::size_t u = middle; k < m && static_cast<std::size_t>(up[k].row) == r; ++k, ++u) {
            if (k + kStash < m) __builtin_prefetch(mirror + slot[up[k + kStash].col], 1);
            const payoff_entry& p = up[k];
            const std::size_t l = slot[p.col]++;
            cols[u] = p.col;
            values[u] = p.value;
            mirror[u] = static_cast<std::uint32_t>(l);
            mirror[l] = static_cast<std::uint32_t>(k);
        }
    }
}
