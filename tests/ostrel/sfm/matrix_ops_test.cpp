/*
 * Tests the dense matrix routines, which mostly work on row-major arrays with explicit sizes,
 * against fixed values, against each other and by multiplying factors back together. The general
 * product and transpose, wrapped for vectors below, supply many of the expected results, so a
 * change in either shows up in several tests. For refused shapes the message is captured and the
 * result array is usually checked for its filler values. The last test runs failing and printing
 * calls twice, once into a buffer and once to the console, and expects the same text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/message_sink.h"
#include "ostrel/sfm/matrix.h"
#include "stream_capture.h"
#include "cli_support.h"

namespace {

std::vector<double> product(int Am, int An, int Bn, const std::vector<double>& A, const std::vector<double>& B) {
    std::vector<double> R(Am * Bn);
    matrix_product(Am, An, An, Bn, A.data(), B.data(), R.data());
    return R;
}

// The n x m result, read as an array, is also the m x n matrix stored by column; the column-major
// driver gets its input this way.
std::vector<double> transpose(int m, int n, std::vector<double> A) {
    std::vector<double> T(m * n);
    matrix_transpose(m, n, A.data(), T.data());
    return T;
}

void expect_near(const std::vector<double>& a, const std::vector<double>& b, double tol) {
    // A failed ASSERT leaves this helper only, which is enough to keep the loop inside both
    // vectors; the calling test goes on. With tol = 0 the values must be equal.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// A private directory for the file tests, removed afterwards.
class MatrixFile : public testing::Test {
protected:
    std::string path(const std::string& name) { return dir_ / name; }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a test reads it.
    void write_text(const std::string& file, const std::string& text) { std::ofstream(file) << text; }
    temp_dir dir_;
};

}  // namespace

TEST_F(MatrixFile, RoundTripIsExactAndOneLinePerRow) {
    // The values cover very large and small exponents, a fraction with no finite binary form and
    // negative zero. Seventeen significant digits are enough to recover a double exactly.
    std::vector<double> M = {1.0 / 3, -2.5e-300, 1e300, 3.141592653589793, -0.0, 42, 7e-17, -1};
    const std::string f = path("m.txt");
    EXPECT_EQ(capture_stdout([&] { matrix_write_file(2, 4, M.data(), f.c_str()); }), "");

    std::ifstream in(f);
    std::string line1, line2, rest;
    std::getline(in, line1);
    std::getline(in, line2);
    EXPECT_FALSE(std::getline(in, rest));
    EXPECT_EQ(line1, "3.3333333333333331e-01 -2.5000000000000000e-300 1.0000000000000001e+300 "
                     "3.1415926535897931e+00 ");

    std::vector<double> back(8, 99.0);
    EXPECT_EQ(capture_stdout([&] { matrix_read_file(2, 4, back.data(), f.c_str()); }), "");
    for (int i = 0; i < 8; i++) EXPECT_EQ(back[i], M[i]) << i;
    // Negative zero compares equal to zero, so the loop above would not notice a lost sign.
    EXPECT_TRUE(std::signbit(back[4]));
}

TEST_F(MatrixFile, UnreadableFilesReportAndKeepTheMatrix) {
    const std::string missing = path("missing.txt");
    const std::string bad_token = path("bad.txt");
    const std::string short_file = path("short.txt");
    write_text(bad_token, "1 2 x 4");
    write_text(short_file, "1 2\n");

    struct Case {
        std::string file;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {missing, {9, 9, 9, 9}},
        {dir_.path(), {9, 9, 9, 9}},  // opens, but reading a directory fails
        {bad_token, {1, 2, 9, 9}},
        {short_file, {1, 2, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // One guard value past the 2 x 2 matrix shows the read stays inside it.
        std::vector<double> M(5, 9.0);
        const std::string out = capture_stdout([&] { matrix_read_file(2, 2, M.data(), c.file.c_str()); });
        EXPECT_EQ(out, "[matrix_read_file] Error reading matrix " + c.file + "\n");
        // Numbers read before the failure stay in M, so the bad token and the short file leave 1,
        // 2 in front of the old 9, 9.
        for (int i = 0; i < 4; i++) EXPECT_EQ(M[i], c.expected[i]) << i;
        EXPECT_EQ(M[4], 9.0);
    }
}

TEST_F(MatrixFile, ReadStopsAtTheCallersSize) {
    const std::string f = path("long.txt");
    write_text(f, "1 2 3\n4 5 6\n7 8 9\n");
    std::vector<double> M(5, 0.0);
    // The reader takes the first four numbers of the stream, whatever the line breaks: the result
    // is 1 2 3 4 and not the upper left block 1 2 4 5.
    EXPECT_EQ(capture_stdout([&] { matrix_read_file(2, 2, M.data(), f.c_str()); }), "");
    expect_near(M, {1, 2, 3, 4, 0}, 0);
}

TEST_F(MatrixFile, WriteToAnUnopenablePathReports) {
    const std::string f = dir_ / "no/such/dir/m.txt";
    double M[1] = {1};
    EXPECT_EQ(capture_stdout([&] { matrix_write_file(1, 1, M, f.c_str()); }),
              "[matrix_write_file] Error writing matrix to " + f + "\n");
}

TEST(MatrixOps, SumAndDifferenceInPlaceAndMismatch) {
    std::vector<double> A = {1, 2, 3, 4, 5, 6}, B = {6, 5, 4, 3, 2, 1};
    std::vector<double> R = A;
    // The result may be the left operand, and further down the right operand too; each element
    // then has to be read before it is overwritten.
    matrix_sum(2, 3, 2, 3, R.data(), B.data(), R.data());
    expect_near(R, {7, 7, 7, 7, 7, 7}, 0);
    R = A;
    matrix_diff(2, 3, 2, 3, R.data(), B.data(), R.data());
    expect_near(R, {-5, -3, -1, 1, 3, 5}, 0);
    R = B;
    matrix_diff(2, 3, 2, 3, A.data(), R.data(), R.data());
    expect_near(R, {-5, -3, -1, 1, 3, 5}, 0);

    std::vector<double> untouched(6, 8.0);
    // Both shapes hold six elements, so a check on the element count alone would let this through.
    EXPECT_EQ(capture_stdout([&] { matrix_sum(2, 3, 3, 2, A.data(), B.data(), untouched.data()); }),
              "[matrix_sum] Error: mismatched dimensions\n");
    EXPECT_EQ(capture_stdout([&] { matrix_diff(2, 3, 2, 2, A.data(), B.data(), untouched.data()); }),
              "[matrix_diff] Error: mismatched dimensions\n");
    expect_near(untouched, std::vector<double>(6, 8.0), 0);
}

TEST(MatrixOps, PowerFromTheIdentity) {
    std::vector<double> A = {1, 1, 0, 1, 0, 2, 0, 0, 1};
    std::vector<double> I = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<double> R(9, 5.0);
    matrix_power(3, A.data(), 0, R.data());
    expect_near(R, I, 0);
    // A negative exponent gives the identity like exponent 0, not a power of the inverse.
    matrix_power(3, A.data(), -3, R.data());
    expect_near(R, I, 0);
    matrix_power(3, A.data(), 1, R.data());
    expect_near(R, A, 0);
    matrix_power(3, A.data(), 3, R.data());
    expect_near(R, product(3, 3, 3, product(3, 3, 3, A, A), A), 0);

    std::vector<double> inplace = A;
    // Later multiplications still need A, so an in-place call works only if the routine does not
    // write its result over A too early.
    matrix_power(3, inplace.data(), 3, inplace.data());
    expect_near(inplace, R, 0);
}

TEST(MatrixOps, FixedSizeProductsMatchTheGeneralProduct) {
    std::vector<double> A(16), b(4);
    // The entries are multiples of 0.5, for example A[5] = 2.5 - 3 + 2 = 1.5, so products and sums
    // are exact and the order of summation cannot cause a difference at tolerance 0.
    for (int i = 0; i < 16; i++) A[i] = 0.5 * i - 3 + (i % 3);
    for (int i = 0; i < 4; i++) b[i] = 1.5 - i;
    std::vector<double> A33 = {A[0], A[1], A[2], A[4], A[5], A[6], A[8], A[9], A[10]};

    double r[4];
    matrix_product121(A.data(), b.data(), r);
    EXPECT_EQ(r[0], product(1, 2, 1, {A[0], A[1]}, {b[0], b[1]})[0]);
    matrix_product131(A.data(), b.data(), r);
    EXPECT_EQ(r[0], product(1, 3, 1, {A[0], A[1], A[2]}, {b[0], b[1], b[2]})[0]);
    matrix_product331(A33.data(), b.data(), r);
    expect_near({r[0], r[1], r[2]}, product(3, 3, 1, A33, {b[0], b[1], b[2]}), 0);
    matrix_product341(A.data(), b.data(), r);
    expect_near({r[0], r[1], r[2]}, product(3, 4, 1, {A.begin(), A.begin() + 12}, b), 0);
    matrix_product441(A.data(), b.data(), r);
    expect_near({r[0], r[1], r[2], r[3]}, product(4, 4, 1, A, b), 0);

    std::vector<double> B = transpose(4, 4, A), R(16), R_old(16, 0.0);
    matrix_product44(A.data(), B.data(), R.data());
    expect_near(R, product(4, 4, 4, A, B), 0);
    matrix_product_old(4, 4, 4, 4, A.data(), B.data(), R_old.data());
    expect_near(R_old, R, 0);
}

TEST(MatrixOps, TransposedRightFactor) {
    std::vector<double> A = {1, 2, 3, 4, 5, 6};      // 2 x 3
    std::vector<double> B = {1, 0, 2, -1, 3, 1, 0, 2, 2, 2, 2, 2};  // 4 x 3
    std::vector<double> R(8), R_old(8);
    // Multiplies A by the transpose of B, so it needs equal column counts and gives 2 x 4; R[0] is
    // 1 * 1 + 2 * 0 + 3 * 2 = 7.
    matrix_transpose_product2(2, 3, 4, 3, A.data(), B.data(), R.data());
    expect_near(R, product(2, 3, 4, A, transpose(4, 3, B)), 0);
    matrix_transpose_product2_old(2, 3, 4, 3, A.data(), B.data(), R_old.data());
    expect_near(R_old, R, 0);

    std::vector<double> untouched(8, 3.0);
    EXPECT_EQ(capture_stdout([&] { matrix_transpose_product2(2, 3, 3, 4, A.data(), B.data(), untouched.data()); }),
              "Error: the number of columns of A and the number of columns of B must be equal\n");
    expect_near(untouched, std::vector<double>(8, 3.0), 0);

    std::vector<double> C = {1, 2, 3, 4};  // 2 x 2
    std::vector<double> T(6);
    matrix_transpose_product_old(2, 3, 2, 2, A.data(), C.data(), T.data());
    expect_near(T, product(3, 2, 2, transpose(2, 3, A), C), 0);
    EXPECT_EQ(capture_stdout([&] { matrix_transpose_product_old(2, 3, 3, 2, A.data(), C.data(), T.data()); }),
              "Error: the number of rows of A and the number of rows of B must be equal\n");
}

TEST(MatrixOps, KroneckerProductBlocks) {
    std::vector<double> A = {1, 2, 3, 4, 5, 6};  // 2 x 3
    std::vector<double> B = {0, 1, 1, 0};        // 2 x 2
    std::vector<double> R(24);
    matrix_kronecker_product(2, 3, 2, 2, A.data(), B.data(), R.data());
    // Block (i, j) is A[i][j] times B. The last one is 6 times the swap matrix, which puts 0 6 and
    // 6 0 in the lower right corner.
    expect_near(R,
                {0, 1, 0, 2, 0, 3,  //
                 1, 0, 2, 0, 3, 0,  //
                 0, 4, 0, 5, 0, 6,  //
                 4, 0, 5, 0, 6, 0},
                0);
}

TEST(MatrixOps, CrossProductsDeterminantsNormsAndScaling) {
    double v[3] = {1, -2, 3}, u[3] = {4, 0.5, -1}, w[3], M[9], Mu[3];
    // The cross product of v and u is (0.5, 13, 8.5), and the matrix built from v must give the
    // same when it multiplies u.
    matrix_cross(v, u, w);
    matrix_cross_matrix(v, M);
    matrix_product331(M, u, Mu);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Mu[i], w[i]);

    double I[9];
    matrix_ident(3, I);
    EXPECT_EQ(matrix_determinant3(I), 1.0);
    double equal_rows[9] = {1, 2, 3, 4, 5, 6, 1, 2, 3};
    EXPECT_EQ(matrix_determinant3(equal_rows), 0.0);
    double D[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};
    EXPECT_DOUBLE_EQ(matrix_determinant3(D), 25.0);

    // x[k] is the determinant with component k dropped (no alternating signs).
    const double a[4] = {1, 0, 0, 0}, b[4] = {0, 1, 0, 0}, c[4] = {0, 0, 1, 0};
    double x[4];
    matrix_cross4(a, b, c, x);
    // Dropping the last component leaves the 3 x 3 identity; dropping another leaves a zero
    // column.
    expect_near({x[0], x[1], x[2], x[3]}, {0, 0, 0, 1}, 0);
    const double p[4] = {1, 2, 0, 1}, q[4] = {0, 1, 3, 2}, r[4] = {2, 0, 1, 1};
    matrix_cross4(p, q, r, x);
    double m0[9] = {2, 0, 1, 1, 3, 2, 0, 1, 1}, m2[9] = {1, 2, 1, 0, 1, 2, 2, 0, 1};
    EXPECT_EQ(x[0], matrix_determinant3(m0));
    EXPECT_EQ(x[2], matrix_determinant3(m2));

    double A[6] = {3, 0, -4, 0, 0, 0};
    EXPECT_EQ(matrix_normsq(2, 3, A), 25.0);
    EXPECT_EQ(matrix_norm(2, 3, A), 5.0);
    matrix_scale(2, 3, A, -2.0, A);
    expect_near({A, A + 6}, {-6, 0, 8, 0, 0, 0}, 0);

    double Z[6] = {1, 1, 1, 1, 1, 1};
    matrix_zeroes(2, 3, Z);
    expect_near({Z, Z + 6}, std::vector<double>(6, 0.0), 0);

    double S[4] = {2, 1, 1, 3}, xs[2] = {1, -1};
    // This is x^T S x, so the two off-diagonal ones enter with the minus sign of xs[0] * xs[1];
    // the result is 3.
    EXPECT_EQ(matrix_double_product(2, S, xs), 2 - 1 - 1 + 3);
}

TEST(MatrixOps, PrintFormat) {
    double A[4] = {1, -0.5, 1234.5, 0};
    // Each number has one space on either side and the row two more in front; nothing is padded,
    // so a minus sign shifts the rest of the line.
    EXPECT_EQ(capture_stdout([&] { matrix_print(2, 2, A); }),
              "   1.000000e+00  -5.000000e-01 \n"
              "   1.234500e+03  0.000000e+00 \n");
}

TEST(MatrixLeastSquares, OverdeterminedFitsAndShapeCheck) {
    // y = 2 + 3 t and z = -1 + 0.5 t, sampled exactly at four points: two right-hand sides.
    std::vector<double> A = {1, 0, 1, 1, 1, 2, 1, 3};
    // The right-hand sides are interleaved, one row per sample: t = 1 gives 5 and -0.5. The
    // solution is laid out likewise, intercepts 2, -1 before slopes 3, 0.5.
    std::vector<double> b = {2, -1, 5, -0.5, 8, 0, 11, 0.5};
    const std::vector<double> expected = {2, -1, 3, 0.5};
    std::vector<double> x(4, 0.0);

    dgelss_driver(A.data(), b.data(), x.data(), 4, 2, 2);
    expect_near(x, expected, 1e-12);
    // Cleared so that the previous driver's answer cannot pass for this one's.
    std::fill(x.begin(), x.end(), 0.0);
    EXPECT_EQ(capture_stdout([&] { dgelsy_driver(A.data(), b.data(), x.data(), 4, 2, 2); }), "");
    expect_near(x, expected, 1e-12);

    // Column-major input, factored in place.
    std::vector<double> Acm = transpose(4, 2, A);
    std::fill(x.begin(), x.end(), 0.0);
    dgelsy_driver_transpose(Acm.data(), b.data(), x.data(), 4, 2, 2);
    expect_near(x, expected, 1e-12);
    std::vector<double> b1 = {2, 5, 8, 11}, x1(2);
    // The call before has overwritten Acm with its factors, so the matrix is built again.
    Acm = transpose(4, 2, A);
    dgelsy_driver_transpose(Acm.data(), b1.data(), x1.data(), 4, 2, 1);
    expect_near(x1, {2, 3}, 1e-12);

    std::vector<double> untouched(4, 7.0);
    for (auto driver : {dgelss_driver, dgelsy_driver, dgelsy_driver_transpose}) {
        // Called through a pointer, so the console sink is passed explicitly.
        auto call = [&] { driver(A.data(), b.data(), untouched.data(), 2, 4, 1, ostrel::console_sink()); };
        EXPECT_EQ(capture_stdout(call), "Error: driver now only works when m >= n\n");
    }
    expect_near(untouched, std::vector<double>(4, 7.0), 0);
}

TEST(MatrixLu, SolvesTheRowMajorSystem) {
    // Not symmetric: solving A^T x = b by mistake gives a different answer.
    std::vector<double> A = {4, 1, 0, 2, 5, 1, 0, 3, 6};
    std::vector<double> x_true = {1, -2, 3}, b(3);
    matrix_product331(A.data(), x_true.data(), b.data());

    std::vector<double> LU(9), x(3);
    int ipiv[3];
    matrix_lu(3, A.data(), LU.data(), ipiv);
    matrix_solve_lu(3, LU.data(), ipiv, b.data(), x.data());
    expect_near(x, x_true, 1e-12);
    // The same array may hold the right-hand side and receive the solution.
    matrix_solve_lu(3, LU.data(), ipiv, b.data(), b.data());
    expect_near(b, x_true, 1e-12);

    // Taking the array as column-major factors A^T.
    std::vector<double> bt(3);
    std::vector<double> At = transpose(3, 3, A);
    matrix_product331(At.data(), x_true.data(), bt.data());
    // The factors are those of A^T, and the same solve then answers A^T x = bt, here with bt = (0,
    // 0, 16).
    matrix_lu_no_transpose(3, A.data(), LU.data(), ipiv);
    matrix_solve_lu(3, LU.data(), ipiv, bt.data(), x.data());
    expect_near(x, x_true, 1e-12);

    // The code is the column of the first zero pivot. The second row is twice the first, which
    // shows at column 3; in the transpose the second column is twice the first, which shows
    // already at column 2.
    std::vector<double> singular = {1, 2, 3, 2, 4, 6, 1, 1, 1};
    EXPECT_EQ(capture_stdout([&] { matrix_lu(3, singular.data(), LU.data(), ipiv); }),
              "[matrix_lu] dgetrf_ exited with error code 3\n");
    EXPECT_EQ(capture_stdout([&] { matrix_lu_no_transpose(3, singular.data(), LU.data(), ipiv); }),
              "[matrix_lu_no_transpose] dgetrf_ exited with error code 2\n");
}

TEST(MatrixDecompositions, CholeskyUpperFactor) {
    std::vector<double> A = {4, 2, -2, 2, 10, 5, -2, 5, 11};
    std::vector<double> U(9);
    dpotrf_driver(3, A.data(), U.data());
    // The part below the diagonal still holds A and must be cleared before U^T U is formed. The
    // factor has the rows (2, 1, -1), (0, 3, 2), (0, 0, sqrt 6).
    std::vector<double> Uup = U;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < i; j++) {
            EXPECT_EQ(U[i * 3 + j], A[i * 3 + j]);  // left as A's elements
            Uup[i * 3 + j] = 0.0;
        }
    EXPECT_GT(Uup[0], 0.0);
    expect_near(product(3, 3, 3, transpose(3, 3, Uup), Uup), A, 1e-12);
}

TEST(MatrixDecompositions, QrOfTallAndSquare) {
    struct Case {
        int m, n;
        std::vector<double> A;
    };
    const std::vector<Case> cases = {
        {4, 3, {1, 2, 0, -1, 1, 3, 2, 0, 1, 0, 4, -2}},
        {3, 3, {2, -1, 0, -1, 2, -1, 0, -1, 2}},
        {2, 3, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        // Q is the full m x m matrix. R starts filled with 5, so zeros below the diagonal show
        // that the driver writes them.
        std::vector<double> A = c.A, Q(c.m * c.m), R(c.m * c.n, 5.0);
        dgeqrf_driver(c.m, c.n, A.data(), Q.data(), R.data());
        EXPECT_EQ(A, c.A);
        for (int i = 0; i < c.m; i++)
            for (int j = 0; j < std::min(i, c.n); j++) EXPECT_EQ(R[i * c.n + j], 0.0);
        expect_near(product(c.m, c.m, c.n, Q, R), c.A, 1e-12);
        std::vector<double> I(c.m * c.m);
        matrix_ident(c.m, I.data());
        expect_near(product(c.m, c.m, c.m, transpose(c.m, c.m, Q), Q), I, 1e-12);
    }
}

TEST(MatrixDecompositions, RqOfSquareAndRectangular) {
    struct Case {
        int m, n;
        std::vector<double> A;
    };
    const std::vector<Case> cases = {
        {3, 3, {700, 0.5, 320, 0, 710, 240, 0.01, 0.02, 1}},
        {2, 3, {1, 2, 3, 4, 5, 6}},
        {3, 2, {1, 2, 3, 4, 5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m * 10 + c.n);
        std::vector<double> R(c.m * c.n, 5.0), Q(c.n * c.n);
        dgerqf_driver(c.m, c.n, const_cast<double*>(c.A.data()), R.data(), Q.data());
        // The triangle is aligned to the right edge. For 2 x 3 the zeros are where j - i < 1:
        // column 0 in row 0, and columns 0 and 1 in row 1. For 3 x 2 just the lower left element
        // has to be zero.
        for (int i = 0; i < c.m; i++)
            for (int j = 0; j < c.n; j++)
                if (j - i < c.n - c.m) {
                    EXPECT_EQ(R[i * c.n + j], 0.0) << i << "," << j;
                }
        expect_near(product(c.m, c.n, c.n, R, Q), c.A, 1e-9);
        std::vector<double> I(c.n * c.n);
        matrix_ident(c.n, I.data());
        expect_near(product(c.n, c.n, c.n, Q, transpose(c.n, c.n, Q)), I, 1e-12);
    }
}

TEST(MatrixDecompositions, FullSvdOfARectangularMatrix) {
    const int m = 3, n = 2;
    std::vector<double> A = {3, 1, 1, 3, 2, -2};
    std::vector<double> U(m * m), S(2), VT(n * n);
    EXPECT_EQ(dgesvd_driver(m, n, A.data(), U.data(), S.data(), VT.data()), 1);
    // A^T A has the rows (14, 2) and (2, 14) with eigenvalues 16 and 12, so S is 4 and about 3.46,
    // largest first.
    EXPECT_GE(S[0], S[1]);
    std::vector<double> D(m * n, 0.0);
    // D is the 3 x 2 diagonal matrix; element n + 1 = 3 is (1, 1), and the last row stays zero.
    D[0] = S[0];
    D[n + 1] = S[1];
    expect_near(product(m, n, n, product(m, m, n, U, D), VT), A, 1e-12);
    // The left vectors are the columns of U: A v_k = s_k u_k.
    std::vector<double> v0 = {VT[0], VT[1]};
    // The rows of VT are the right vectors, so v0 is row 0, while the matching left vector is read
    // down column 0 of U.
    std::vector<double> Av = product(m, n, 1, A, v0);
    for (int i = 0; i < m; i++) EXPECT_NEAR(Av[i], S[0] * U[i * m + 0], 1e-12);
}

namespace {

void offset_residual(const int*, const int*, const double* x, double* fvec, int*) { fvec[0] = x[0] - 1.0; }

}  // namespace

TEST(MatrixMessages, GoToTheGivenSinkAndTheConsoleGetsTheSameBytes) {
    std::vector<double> A = {1, 2, 3, 4, 5, 6}, B = {1, 2, 3, 4}, R(9, 7.0), x(4);
    std::vector<double> zeros(9, 0.0), with_nan = {1, std::numeric_limits<double>::quiet_NaN(), 0, 1};
    std::vector<double> evec(4), eval(2);
    int ipiv[3];
    const std::string missing = testing::TempDir() + "no_such_dir/matrix.txt";
    // Each case pairs a call with its full output. The calls run twice on shared arrays, so they
    // have to print the same whatever an earlier case has written to R or x. The shape case can
    // pass a null callback because it is refused before the first evaluation.
    struct {
        const char* what;
        std::function<void(ostrel::message_sink&)> run;
        std::string out;
    } cases[] = {
        {"product", [&](ostrel::message_sink& s) { matrix_product(2, 3, 2, 2, A.data(), B.data(), R.data(), s); },
         "[matrix_product] Error: the number of columns of A and the number of rows of B must be equal\n"},
        {"sum", [&](ostrel::message_sink& s) { matrix_sum(2, 3, 2, 2, A.data(), B.data(), R.data(), s); },
         "[matrix_sum] Error: mismatched dimensions\n"},
        {"print", [&](ostrel::message_sink& s) { matrix_print(1, 2, A.data(), s); },
         "   1.000000e+00  2.000000e+00 \n"},
        {"dgesv", [&](ostrel::message_sink& s) { dgesv_driver(2, zeros.data(), B.data(), x.data(), s); },
         "Error [1] in call to dgesv\n"},
        {"lu", [&](ostrel::message_sink& s) { matrix_lu(3, zeros.data(), R.data(), ipiv, s); },
         "[matrix_lu] dgetrf_ exited with error code 1\n"},
        {"least squares", [&](ostrel::message_sink& s) { dgelsy_driver(A.data(), B.data(), x.data(), 2, 3, 1, s); },
         "Error: driver now only works when m >= n\n"},
        {"read file", [&](ostrel::message_sink& s) { matrix_read_file(1, 1, R.data(), missing.c_str(), s); },
         "[matrix_read_file] Error reading matrix " + missing + "\n"},
        {"eigen", [&](ostrel::message_sink& s) { dgeev_driver(2, with_nan.data(), evec.data(), eval.data(), s); },
         "[dgeev_driver] Error: nan encountered\n"},
        {"lmdif shape", [&](ostrel::message_sink& s) { lmdif_driver(nullptr, 1, 2, x.data(), 1e-10, s); },
         "Error: lmdif called with n > m\n"},
        {"lmdif outcome",  // a negative tolerance is improper input
         [&](ostrel::message_sink& s) {
             lmdif_driver2(reinterpret_cast<void*>(offset_residual), 1, 1, x.data(), -1.0, s);
         },
         "Improper input parameters\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ostrel::buffered_sink sink;
        // Nothing may reach standard output past the sink; the last check repeats the call with
        // the console sink and expects the same text there.
        EXPECT_EQ(capture_stdout([&] { c.run(sink); }), "");
        EXPECT_EQ(sink.out_text(), c.out);
        EXPECT_EQ(sink.err_text(), "");
        EXPECT_EQ(capture_stdout([&] { c.run(ostrel::console_sink()); }), c.out);
    }
}
