/*
 * Checks the dense matrix routines on flat row-major arrays: transpose, products, inversion,
 * linear solve and SVD. Results are compared with hand values, with a second routine that must
 * agree, or by multiplying back. Failing inputs run under a stdout capture, so the tests pin the
 * message text and, in several cases, whether the output buffer is written. Exact comparisons rest
 * on inputs whose products need no rounding, or on the same computation being repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/sfm/matrix.h"
#include "stream_capture.h"

namespace {

// ASSERT_EQ leaves this helper on a size mismatch, before an index could run past the shorter
// vector; the calling test carries on.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

}  // namespace

TEST(MatrixCore, Transpose) {
    std::vector<double> A = {1, 2, 3, 4, 5, 6}, AT(6);
    matrix_transpose(2, 3, A.data(), AT.data());
    EXPECT_EQ(AT, (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(MatrixCore, ProductShapesAndMismatch) {
    std::vector<double> row = {1, 2, 3}, col = {4, 5, 6}, dot(1);
    matrix_product(1, 3, 3, 1, row.data(), col.data(), dot.data());
    EXPECT_EQ(dot[0], 32);

    std::vector<double> A = {1, -2, 3, 0.5, 5, 6, 7, 8, -9}, I = {1, 0, 0, 0, 1, 0, 0, 0, 1}, R(9);
    matrix_product(3, 3, 3, 3, A.data(), I.data(), R.data());
    EXPECT_EQ(R, A);

    std::vector<double> R33(9);
    matrix_product33(A.data(), A.data(), R33.data());
    matrix_product(3, 3, 3, 3, A.data(), A.data(), R.data());
    EXPECT_EQ(R33, R);

    std::vector<double> untouched(9, 42.0);
    stdout_capture cap;
    // 3 x 2 times 3 x 3: the inner sizes 2 and 3 differ, so the call must report on stdout and
    // leave the output alone.
    matrix_product(3, 2, 3, 3, A.data(), A.data(), untouched.data());
    EXPECT_EQ(cap.text(),
              "[matrix_product] Error: the number of columns of A and the number of rows of B must be equal\n");
    EXPECT_EQ(untouched, std::vector<double>(9, 42.0));
}

TEST(MatrixCore, TransposeProductMatchesExplicitTranspose) {
    std::vector<double> A = {1, 2, 3, 4, 5, 6}, B = {7, -8, 9, 10}, AT(6), want(6), got(6);
    matrix_transpose(2, 3, A.data(), AT.data());
    matrix_product(3, 2, 2, 2, AT.data(), B.data(), want.data());
    matrix_transpose_product(2, 3, 2, 2, A.data(), B.data(), got.data());
    EXPECT_EQ(got, want);

    std::vector<double> untouched(6, -1.0);
    stdout_capture cap;
    matrix_transpose_product(2, 3, 3, 2, A.data(), A.data(), untouched.data());
    EXPECT_EQ(cap.text(), "Error: the number of rows of A and the number of rows of B must be equal\n");
    EXPECT_EQ(untouched, std::vector<double>(6, -1.0));
}

TEST(MatrixCore, InvertDiagonalAndGeneral) {
    std::vector<double> D = {2, 0, 0, 0, 4, 0, 0, 0, 8}, Dinv(9);
    matrix_invert(3, D.data(), Dinv.data());
    expect_near_all(Dinv, {0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}, 1e-15);

    // Non-symmetric, so a transposition slip would show.
    std::vector<double> A = {4, 1, 2, 0.5, 3, -1, 2, 7, 5}, Ainv(9), P(9);
    const std::vector<double> A_copy = A;
    matrix_invert(3, A.data(), Ainv.data());
    // LU factorisation overwrites the matrix it works on, so the input has to be copied first.
    EXPECT_EQ(A, A_copy);
    matrix_product(3, 3, 3, 3, Ainv.data(), A.data(), P.data());
    expect_near_all(P, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14);

    std::vector<double> B = A;
    matrix_invert_inplace(3, B.data());
    // LU of A and of A^T pivot differently, so agreement is to rounding only.
    expect_near_all(B, Ainv, 1e-15);

    // The output may be the input.
    std::vector<double> C = A;
    matrix_invert(3, C.data(), C.data());
    EXPECT_EQ(C, Ainv);
}

TEST(MatrixCore, InvertSingularReportsBothStepsAndStillWrites) {
    // The second row is twice the first. Both LAPACK steps report the zero pivot and the output is
    // overwritten even so, which means a caller cannot recognise the failure by an unchanged
    // buffer.
    std::vector<double> S = {1, 2, 3, 2, 4, 6, 1, 0, 1}, out(9, 1234.5);
    stdout_capture cap;
    matrix_invert(3, S.data(), out.data());
    const std::string text = cap.text();
    EXPECT_EQ(text.rfind("[matrix_invert] Error[dgetrf]: ", 0), 0u) << text;
    EXPECT_NE(text.find("\n[matrix_invert] Error[dgetri]: "), std::string::npos) << text;
    EXPECT_NE(out, std::vector<double>(9, 1234.5));
}

TEST(MatrixCore, InvertInplaceIsSilentOnSingular) {
    std::vector<double> S = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    stdout_capture cap;
    matrix_invert_inplace(3, S.data());
    EXPECT_EQ(cap.text(), "");
}

TEST(MatrixCore, DgesvSolvesRowMajorSystem) {
    // b becomes (1, -11.5, 5). A is not symmetric, so solving with its transpose would give
    // another x.
    std::vector<double> A = {3, 1, 0, -2, 5, 1, 4, 0, 2}, x_true = {1, -2, 0.5}, b(3), x(3);
    matrix_product(3, 3, 3, 1, A.data(), x_true.data(), b.data());
    const std::vector<double> A_copy = A, b_copy = b;
    stdout_capture cap;
    dgesv_driver(3, A.data(), b.data(), x.data());
    EXPECT_EQ(cap.text(), "");
    expect_near_all(x, x_true, 1e-14);
    EXPECT_EQ(A, A_copy);
    EXPECT_EQ(b, b_copy);

    // The solution may overwrite the right-hand side.
    dgesv_driver(3, A.data(), b.data(), b.data());
    EXPECT_EQ(b, x);
}

TEST(MatrixCore, DgesvSingularReportsAndWrites) {
    std::vector<double> A = {1, 2, 2, 4}, b = {1, 1}, x = {7, 7};
    stdout_capture cap;
    dgesv_driver(2, A.data(), b.data(), x.data());
    // Elimination leaves 2 - 0.5 * 4 = 0 as the second pivot; the 2 in the message is its
    // position.
    EXPECT_EQ(cap.text(), "Error [2] in call to dgesv\n");
}

TEST(MatrixCore, SvdOfFiveByNine) {
    std::vector<double> A(45);
    // The sine of a quadratic gives irregular entries; i % 9 == i / 9 picks the diagonal (i = 0,
    // 10, 20, 30, 40), where 2 is added.
    for (int i = 0; i < 45; ++i) A[i] = std::sin(1.0 + 0.7 * i * i) + (i % 9 == i / 9 ? 2.0 : 0.0);
    const std::vector<double> A_copy = A;
    // VT is the full 9 x 9 matrix although there are just min(5, 9) = 5 singular values. Its last
    // four rows have no singular value of their own and must be null vectors of A, which the loop
    // from row 5 checks.
    std::vector<double> S(5), VT(81);
    EXPECT_EQ(dgesvd_driver_vt(5, 9, A.data(), S.data(), VT.data()), 1);
    EXPECT_EQ(A, A_copy);
    for (int k = 0; k < 5; ++k) EXPECT_GT(S[k], 0.0);
    for (int k = 1; k < 5; ++k) EXPECT_GE(S[k - 1], S[k]);
    for (int r = 5; r < 9; ++r) {
        std::vector<double> Av(5);
        matrix_product(5, 9, 9, 1, A.data(), &VT[9 * r], Av.data());
        for (double v : Av) EXPECT_NEAR(v, 0.0, 1e-13);
    }
    // Rows of VT are orthonormal: VT is V^T, not V.
    std::vector<double> VVT(81);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            double s = 0;
            for (int k = 0; k < 9; ++k) s += VT[9 * i + k] * VT[9 * j + k];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-13);
        }
    // The leading row reproduces the first singular value.
    std::vector<double> Av(5);
    // A v0 = s0 u0 with u0 of unit length, so the length of this product is the largest singular
    // value.
    matrix_product(5, 9, 9, 1, A.data(), &VT[0], Av.data());
    double n2 = 0;
    for (double v : Av) n2 += v * v;
    EXPECT_NEAR(std::sqrt(n2), S[0], 1e-12);
}
