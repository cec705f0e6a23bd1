// The sparse payoff matrix's assembly and compaction against the plain
// reference versions: the same arrays, bit for bit, on generated matrices.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitwise_equal.h"
#include "ostrel/iidyn_sparse.h"
#include "reference_sparse_payoffs.h"
#include "matcher/sparse_payoff_assembly.h"

namespace {

// An upper triangle of `size` strategies: each pair kept with probability
// `density`, every pair of strategy `full` kept and none of `empty` (-1 for
// neither), values in (0, 1].
struct matrix_case {
    int size;
    double density;
    int full, empty;
    unsigned seed;
};

std::vector<payoff_entry> generated_upper(const matrix_case& k) {
    std::mt19937 gen(k.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<payoff_entry> upper;
    for (int i = 0; i < k.size; ++i)
        for (int j = i + 1; j < k.size; ++j) {
            const bool keep = i == k.full || j == k.full || unit(gen) < k.density;
            if (!keep || i == k.empty || j == k.empty) continue;
            upper.push_back(payoff_entry{i, j, 1.0 - unit(gen)});
        }
    return upper;
}

void expect_same_arrays(const ostrel::gt::sparse_payoffs& A, const ostrel::gt::sparse_payoffs& R) {
    EXPECT_EQ(A.size, R.size);
    EXPECT_EQ(A.cleared, R.cleared);
    ASSERT_EQ(A.starts, R.starts);
    ASSERT_EQ(A.cols, R.cols);
    ASSERT_EQ(A.mirror, R.mirror);
    EXPECT_TRUE(bitwise_equal(A.values, R.values));
}

const std::vector<matrix_case> cases = {
    // size  density  full  empty  seed
    {0, 0.0, -1, -1, 1},      // no strategies
    {1, 1.0, -1, -1, 2},      // one, no pairs
    {2, 1.0, -1, -1, 3},      // one pair
    {7, 1.0, -1, -1, 4},      // every pair
    {50, 0.0, 17, -1, 5},     // one full row, every other row holding only its entry
    {80, 0.3, 0, 79, 6},      // full first row, empty last one
    {120, 0.05, 119, 0, 7},   // full last row, empty first one, many empty rows
    {300, 0.2, 150, 151, 8},  // a full row beside an empty one
    {500, 0.01, -1, -1, 9},   // very sparse
};

TEST(SparsePayoffAssembly, GivesTheReferenceArrays) {
    std::vector<std::size_t> work;        // reused across the cases
    ostrel::gt::sparse_payoffs A;         // likewise, its old contents overwritten
    for (const matrix_case& k : cases) {
        SCOPED_TRACE(k.seed);
        const std::vector<payoff_entry> upper = generated_upper(k);
        ostrel::gt::sparse_payoffs R;
        assemble_sparse_payoffs_reference(upper, k.size, R);
        A.cleared = 5;
        assemble_sparse_payoffs(upper, static_cast<std::size_t>(k.size), A, work);
        expect_same_arrays(A, R);
        EXPECT_EQ(A.nonzeros(), 2 * upper.size());
    }
}

// Rounds of clearing and compaction: each round clears a few strategies (some
// cleared before, the full one among them in the second round, everything in
// the last), then both compact; the fast one whenever it judges it worthwhile,
// the reference at the same times.
TEST(SparsePayoffCompaction, GivesTheReferenceArraysOverRepeatedRounds) {
    std::vector<std::uint32_t> scratch;  // reused across cases and rounds
    for (const matrix_case& k : cases) {
        SCOPED_TRACE(k.seed);
        const std::vector<payoff_entry> upper = generated_upper(k);
        ostrel::gt::sparse_payoffs A, R;
        assemble_sparse_payoffs_reference(upper, k.size, A);
        R = A;
        std::mt19937 gen(k.seed + 1000);
        const int rounds = 6;
        int compactions = 0;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            std::vector<int> clear;
            if (round == rounds - 1) {
                for (int i = 0; i < k.size; ++i) clear.push_back(i);
            } else if (k.size > 0) {
                std::uniform_int_distribution<int> any(0, k.size - 1);
                for (int c = 0; c < 1 + k.size / 8; ++c) clear.push_back(any(gen));
                if (round == 1 && k.full >= 0) clear.push_back(k.full);
            }
            for (int i : clear) A.clear_strategy(i), R.clear_strategy(i);
            const bool worthwhile = A.cleared * 8 >= A.nonzeros();
            A.compact_if_worthwhile(scratch);
            if (worthwhile) compact_sparse_payoffs_reference(R), ++compactions;
            expect_same_arrays(A, R);
            for (int i = 0; i < A.size; ++i)
                for (std::size_t e = A.starts[i]; e < A.starts[i + 1]; ++e) {
                    ASSERT_EQ(A.cols[A.mirror[e]], i);
                    ASSERT_EQ(A.mirror[A.mirror[e]], e);
                }
        }
        EXPECT_EQ(A.nonzeros(), 0u);
        if (k.size >= 50) {
            EXPECT_GE(compactions, 2);  // compactions follow one another
        }
    }
}

}  // namespace
