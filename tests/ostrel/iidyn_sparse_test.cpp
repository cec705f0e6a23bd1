// The sparse product y = A x against the plain row by row sums: the same
// doubles, bit for bit, whatever the split of the rows into runs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bitwise_equal.h"
#include "ostrel/iidyn_sparse.h"
#include "reference_sparse_payoffs.h"

namespace {

// A symmetric matrix of `size` strategies, each pair stored with probability
// `density`, the rows of `empty` stride (if any) left empty, a few long rows
// when `hubs`; values in (-1, 1] (some exactly 0 when `zeros`).
struct product_case {
    int size;
    double density;
    int empty_stride;
    bool hubs, zeros;
    unsigned seed;
};

ostrel::gt::sparse_payoffs generated_matrix(const product_case& k) {
    std::mt19937 gen(k.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<payoff_entry> upper;
    for (int i = 0; i < k.size; ++i)
        for (int j = i + 1; j < k.size; ++j) {
            if (k.empty_stride > 0 && (i % k.empty_stride == 0 || j % k.empty_stride == 0)) continue;
            const bool hub = k.hubs && (i % 97 == 1 || j % 97 == 1);
            if (!hub && !(unit(gen) < k.density)) continue;
            double v = 1.0 - 2.0 * unit(gen);
            if (k.zeros && unit(gen) < 0.1) v = 0.0;
            upper.push_back(payoff_entry{i, j, v});
        }
    ostrel::gt::sparse_payoffs A;
    assemble_sparse_payoffs_reference(upper, k.size, A);
    return A;
}

TEST(SparseProduct, GivesThePlainRowSums) {
    const std::vector<product_case> cases = {
        // size density empty hubs  zeros  seed
        {0, 0.0, 0, false, false, 1},     // no strategies
        {1, 0.0, 0, false, false, 2},     // one, no entries
        {3, 1.0, 0, false, false, 3},     // fewer rows than runs
        {5, 1.0, 0, false, true, 4},      // about one row per run
        {40, 0.0, 0, true, false, 5},     // a few long rows, the rest short
        {200, 0.5, 3, false, false, 6},   // every third row empty
        {300, 0.05, 0, true, true, 7},    // long rows among short ones, stored zeros
        {1000, 0.005, 0, false, false, 8}, // many short rows of similar length
        {64, 0.0, 0, false, false, 9},    // every row empty
        {600, 0.15, 0, true, true, 10},   // many long rows
        {97, 1.0, 0, false, false, 11},   // every pair
    };
    bool short_rows = false, long_rows = false;  // on average, over a case
    for (const product_case& k : cases) {
        SCOPED_TRACE(k.seed);
        const ostrel::gt::sparse_payoffs A = generated_matrix(k);
        short_rows = short_rows || (k.size > 100 && A.nonzeros() < 10u * k.size);
        long_rows = long_rows || A.nonzeros() > 50u * k.size;
        std::mt19937 gen(k.seed + 50);
        std::uniform_real_distribution<double> unit(0, 1);
        std::vector<double> x(k.size);
        for (double& v : x) v = unit(gen) < 0.3 ? 0.0 : unit(gen) * 1e3;
        std::vector<double> y(k.size, -1.0), r(k.size, -2.0);
        ostrel::gt::mult_sparse(A, x.data(), y.data());
        mult_sparse_reference(A, x.data(), r.data());
        ASSERT_TRUE(bitwise_equal(y, r));
    }
    EXPECT_TRUE(short_rows && long_rows);
    const ostrel::gt::sparse_payoffs none;  // not even a row start
    ostrel::gt::mult_sparse(none, nullptr, nullptr);
}

}  // namespace
