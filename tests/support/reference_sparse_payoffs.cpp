/*
 * Builds, compacts and multiplies a symmetric matrix stored by rows, where starts[r] and starts[r
 * + 1] bound row r and mirror links each entry to its transposed twin.
 */
#include "reference_sparse_payoffs.h"

void assemble_sparse_payoffs_reference(const std::vector<payoff_entry>& upper, int size, ostrel::gt::sparse_payoffs& A) {
    A.size = size;
    A.cleared = 0;
    A.starts.assign(size + 1, 0);
    for (const payoff_entry& e : upper) ++A.starts[e.row + 1], ++A.starts[e.col + 1];
    for (int r = 0; r < size; ++r) A.starts[r + 1] += A.starts[r];
    const std::size_t nnz = A.starts[size];
    A.cols.resize(nnz);
    A.values.resize(nnz);
    A.mirror.resize(nnz);
    // One cursor per row, at its first slot. As upper is sorted by row, then column, each row's
    // columns come out ascending: entries left of the diagonal arrive first, from the earlier
    // rows.
    std::vector<std::size_t> fill(A.starts.begin(), A.starts.end() - 1);
    for (const payoff_entry& e : upper) {
        const std::size_t u = fill[e.row]++, l = fill[e.col]++;
        A.cols[u] = e.col;
        A.values[u] = e.value;
        A.cols[l] = e.row;
        A.values[l] = e.value;
        A.mirror[u] = static_cast<std::uint32_t>(l);
        A.mirror[l] = static_cast<std::uint32_t>(u);
    }
}

void compact_sparse_payoffs_reference(ostrel::gt::sparse_payoffs& A) {
    const std::size_t nnz = A.nonzeros();
    std::vector<std::uint32_t> moved(nnz);
    std::size_t out = 0;
    for (int r = 0; r < A.size; ++r) {
        const std::size_t begin = A.starts[r], end = A.starts[r + 1];
        A.starts[r] = out;
        for (std::size_t e = begin; e < end; ++e) {
            // A dropped entry gets a position too, that of the next kept one. A zero must
            // therefore have a zero mirror, or a kept link would end at the wrong entry.
            moved[e] = static_cast<std::uint32_t>(out);
            if (A.values[e] == 0.0) continue;
            A.cols[out] = A.cols[e];
            A.values[out] = A.values[e];
            A.mirror[out] = A.mirror[e];
            ++out;
        }
    }
    A.starts[A.size] = out;
    A.cols.resize(out);
    A.values.resize(out);
    A.mirror.resize(out);
    for (std::size_t e = 0; e < out; ++e) A.mirror[e] = moved[A.mirror[e]];
    A.cleared = 0;
}

void mult_sparse_reference(const ostrel::gt::sparse_payoffs& A, const double* x, double* y) {
    for (int i = 0; i < A.size; ++i) {
        double s = 0.0;
        for (std::size_t e = A.starts[i]; e < A.starts[i + 1]; ++e) s += A.values[e] * x[A.cols[e]];
        y[i] = s;
    }
}
