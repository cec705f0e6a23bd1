/*
 * Checks the stages of the eigenvector five-point solver from the bottom up, then the solver as a
 * whole. The constraint builder is compared with fixed coefficients and with the monomials of a
 * combination known to be essential, and the two linear solves with a plain elimination written
 * here. The end-to-end tests draw synthetic scenes from a generator with a fixed seed, so a
 * failure repeats. Constraint matrices are stored by column and the linear systems by row; the
 * index arithmetic depends on that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <vector>

#include "ostrel/sfm/sfm_internal.h"
#include "ostrel/sfm/lapack.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"
#include "stream_capture.h"
#include "two_view_scene.h"

using two_view_scene::lcg_source;

namespace {

// One expected entry of the 10 x 20 constraint matrix. Rows 0 to 8 are the entries of T = E E^T E
// - trace(E E^T) E / 2, taken column by column, so T[0][1] is row 3; row 9 is det E.
struct nonzero {
    int row, col;
    double value;
};

// Runs the builder on EE, four 3 x 3 matrices E0 to E3 stored row by row one after another, and
// returns the 10 x 20 result stored by column.
std::vector<double> helper(const std::vector<double>& EE) {
    std::vector<double> A(200, 777.0);  // every entry must be overwritten
    calibrated_fivepoint_helper(A.data(), EE.data());
    return A;
}

void expect_exactly(const std::vector<double>& A, const std::vector<nonzero>& want) {
    std::vector<double> full(200, 0.0);
    for (const nonzero& nz : want) full[nz.row + 10 * nz.col] = nz.value;
    for (int c = 0; c < 20; ++c)
        for (int r = 0; r < 10; ++r) EXPECT_EQ(A[r + 10 * c], full[r + 10 * c]) << "row " << r << " col " << c;
}

// Monomials in column order: by exponent of w, then z, then y.
std::vector<double> monomials(double x, double y, double z, double w) {
    // Columns 0 to 9 are free of w, from x^3 to z^3; column 10 is x^2 w, column 16 is x w^2 and
    // column 19 is w^3. A different loop order would multiply coefficients by the wrong monomials.
    std::vector<double> u;
    for (int dw = 0; dw <= 3; ++dw)
        for (int dz = 0; dz <= 3 - dw; ++dz)
            for (int dy = 0; dy <= 3 - dw - dz; ++dy)
                u.push_back(std::pow(x, 3 - dw - dz - dy) * std::pow(y, dy) * std::pow(z, dz) * std::pow(w, dw));
    return u;
}

}  // namespace

TEST(FivepointHelper, SimpleBasesFixRowAndColumnOrder) {
    std::vector<double> EE(36, 0.0);
    expect_exactly(helper(EE), {});

    EE[0] = EE[4] = EE[8] = 1;  // E0 = I: T = -x^3 I / 2, det = x^3
    expect_exactly(helper(EE), {{0, 0, -0.5}, {4, 0, -0.5}, {8, 0, -0.5}, {9, 0, 1}});

    std::vector<double> single(36, 0.0);
    single[1] = 1;  // E0 with a 1 at (0, 1): only T[0][1], i.e. row 3
    expect_exactly(helper(single), {{3, 0, 0.5}});

    // Here E = x I + w N, with N the single 1 at (0, 1). Expanding T gives N / 2 + N^T for x^2 w
    // (column 10), half of diag(1, 1, -1) for x w^2 (column 16) and N / 2 for w^3 (column 19). The
    // determinant stays x^3 because E is upper triangular, so row 9 gains nothing.
    EE[28] = 1;  // E3 with a 1 at (0, 1) beside E0 = I
    expect_exactly(helper(EE), {{0, 0, -0.5},
                                {4, 0, -0.5},
                                {8, 0, -0.5},
                                {9, 0, 1},
                                {1, 10, 1},
                                {3, 10, 0.5},
                                {0, 16, 0.5},
                                {4, 16, 0.5},
                                {8, 16, -0.5},
                                {3, 19, 0.5}});
}

TEST(FivepointHelper, IntegerTable) {
    std::vector<double> EE(36);
    // The entries are whole numbers from -5 to 4, so the coefficients are whole or half numbers
    // that a double holds exactly, and exact comparison is right. E0 has the rows (-5, -4, -1),
    // (4, 0, -2), (-2, 0, 4), and its determinant 48 is the last value of x3.
    for (int m = 0; m < 36; ++m) EE[m] = (m * m) % 11 - 5;
    const std::vector<double> A = helper(EE);
    const double x3[10] = {-89, 38, -52, -4, 72, -24, 59, -4, -58, 48};
    const double w3[10] = {-47, 38, -173.0 / 2, 1, 137.0 / 2, -26, 6, 46, 95.0 / 2, -18};
    for (int r = 0; r < 10; ++r) {
        EXPECT_EQ(A[r + 10 * 0], x3[r]) << "row " << r;
        EXPECT_EQ(A[r + 10 * 19], w3[r]) << "row " << r;
    }
}

TEST(FivepointHelper, AnnihilatesMonomialsOfAnEssentialMatrix) {
    lcg_source rng(7);
    for (int trial = 0; trial < 5; ++trial) {
        const two_view_scene::scene s = two_view_scene::make_scene(rng, 1);
        // E = x E0 + y E1 + z E2 + w E3 with E3 chosen to make the combination essential.
        const double x = rng.uniform(-2, 2), y = rng.uniform(-2, 2), z = rng.uniform(-2, 2), w = rng.uniform(0.5, 2);
        std::vector<double> EE(36);
        for (int m = 0; m < 27; ++m) EE[m] = rng.uniform(-1, 1);
        // Solving for E3 divides by w, which is why w is drawn from 0.5 upwards while the other
        // three may be near zero.
        for (int m = 0; m < 9; ++m) EE[27 + m] = (s.E.data()[m] - x * EE[m] - y * EE[9 + m] - z * EE[18 + m]) / w;
        const std::vector<double> A = helper(EE);
        const std::vector<double> u = monomials(x, y, z, w);
        for (int r = 0; r < 10; ++r) {
            double sum = 0, scale = 0;
            for (int c = 0; c < 20; ++c) {
                sum += A[r + 10 * c] * u[c];
                scale += std::fabs(A[r + 10 * c] * u[c]);
            }
            // The terms cancel, so the rounding error goes with the sum of their sizes and not
            // with the result; the small constant covers rows with tiny terms.
            EXPECT_LT(std::fabs(sum), 1e-12 * scale + 1e-14) << "trial " << trial << " row " << r;
        }
    }
}

namespace {

// X = AL^-1 AR (row-major 10 x 10) by Gaussian elimination with partial
// pivoting in plain C++: the reference that does not depend on the LAPACK in use.
void reference_solve(const double* AL, const double* AR, double* X) {
    // Works on copies, since elimination overwrites both sides. AL has to be nonsingular because
    // each pivot is a divisor.
    double A[10][10], B[10][10];
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) A[r][c] = AL[10 * r + c], B[r][c] = AR[10 * r + c];
    for (int k = 0; k < 10; ++k) {
        int p = k;
        for (int r = k + 1; r < 10; ++r)
            if (std::fabs(A[r][k]) > std::fabs(A[p][k])) p = r;
        // Swapping the row arrays exchanges whole rows; B must follow A or the right-hand sides
        // would belong to other equations.
        std::swap(A[k], A[p]);
        std::swap(B[k], B[p]);
        for (int r = k + 1; r < 10; ++r) {
            const double l = A[r][k] / A[k][k];
            for (int c = k; c < 10; ++c) A[r][c] -= l * A[k][c];
            for (int c = 0; c < 10; ++c) B[r][c] -= l * B[k][c];
        }
    }
    for (int k = 9; k >= 0; --k)
        for (int c = 0; c < 10; ++c) {
            double v = B[k][c];
            for (int j = k + 1; j < 10; ++j) v -= A[k][j] * X[10 * j + c];
            X[10 * k + c] = v / A[k][k];
        }
}

// Whether the LAPACK in use solves each right-hand side of dgetrs on its own,
// so that one call with ten gives the bits of ten calls with one. The
// reference library does; OpenBLAS and ATLAS solve the ten as a block, in
// another order of operations, and the last bits differ.
bool lapack_solves_columns_separately() {
    lcg_source rng(17);
    double LU[100], B[100], B1[100];
    for (int m = 0; m < 100; ++m) LU[m] = rng.uniform(-3, 3), B[m] = B1[m] = rng.uniform(-3, 3);
    const int n = 10, one = 1;
    int ipiv[10], info = 0;
    const char trans = 'N';
    dgetrf_(&n, &n, LU, &n, ipiv, &info);
    dgetrs_(&trans, &n, &n, LU, &n, ipiv, B, &n, &info);
    for (int s = 0; s < 10; ++s) dgetrs_(&trans, &n, &one, LU, &n, ipiv, B1 + 10 * s, &n, &info);
    return std::equal(B, B + 100, B1);
}

}  // namespace

// Bit for bit with the reference LAPACK; to rounding with an optimised one.
TEST(FivepointSolver, SharedFactorisationMatchesTenSolves) {
    const bool bitwise = lapack_solves_columns_separately();
    RecordProperty("bit_for_bit", bitwise ? "yes" : "no");
    lcg_source rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        double AL[100], AR[100], X1[100], X2[100], Xr[100];
        for (int m = 0; m < 100; ++m) {
            AL[m] = rng.uniform(-3, 3);
            AR[m] = rng.uniform(-3, 3);
        }
        reference_solve(AL, AR, Xr);
        sfm_detail::solve_shared_factorisation(AL, AR, X1);
        sfm_detail::solve_separately(AL, AR, X2);
        double scale = 0;
        for (int m = 0; m < 100; ++m) scale = std::max(scale, std::fabs(Xr[m]));
        for (int m = 0; m < 100; ++m) {
            ASSERT_NEAR(X1[m], Xr[m], 1e-12 * scale) << "trial " << trial << " element " << m;
            ASSERT_NEAR(X2[m], Xr[m], 1e-12 * scale) << "trial " << trial << " element " << m;
            if (bitwise) {
                ASSERT_EQ(X1[m], X2[m]) << "trial " << trial << " element " << m;
            }
        }
    }

    // Singular AL: same messages, same values left behind.
    double AL[100] = {0}, AR[100], X1[100], X2[100];
    for (int m = 0; m < 100; ++m) AR[m] = m;
    // The diagonal is 1 to 9 and then 0, so elimination first meets a zero pivot in column 10, the
    // number in the expected message.
    for (int r = 0; r < 9; ++r) AL[11 * r] = r + 1.0;
    std::string t1, t2;
    {
        stdout_capture cap;
        sfm_detail::solve_shared_factorisation(AL, AR, X1);
        t1 = cap.text();
    }
    {
        stdout_capture cap;
        sfm_detail::solve_separately(AL, AR, X2);
        t2 = cap.text();
    }
    EXPECT_EQ(t1, t2);
    EXPECT_NE(t1.find("Error [10] in call to dgesv\n"), std::string::npos);
    for (int m = 0; m < 100; ++m) EXPECT_EQ(X1[m], X2[m]);
}

TEST(FivepointSolver, FindsTheTrueEssentialMatrix) {
    lcg_source rng(11);
    for (int trial = 0; trial < 25; ++trial) {
        const two_view_scene::scene s = two_view_scene::make_scene(rng, 5);
        std::vector<matrix3x3<double>> Es;
        stream_capture err(std::cerr);
        ASSERT_TRUE(estimate_essentials_nister(s.q1, s.q2, Es));
        EXPECT_EQ(err.text(), "");
        ASSERT_LE(Es.size(), 10u);
        ASSERT_GE(Es.size(), 1u);
        // The epipolar constraint cannot tell E from -E, so the distance ignores the sign. Other
        // solutions may fit the five points equally well, hence the search for the closest one.
        double best = 1e9;
        for (const matrix3x3<double>& E : Es) {
            best = std::min(best, two_view_scene::distance_up_to_sign(E, s.E));
            double n2 = 0;
            for (int m = 0; m < 9; ++m) n2 += E.data()[m] * E.data()[m];
            EXPECT_NEAR(n2, 1.0, 1e-12);
            for (int k = 0; k < 5; ++k) EXPECT_NEAR(two_view_scene::epipolar(E, s.q1[k], s.q2[k]), 0.0, 1e-9);
        }
        EXPECT_LT(best, 1e-8) << "trial " << trial;
    }
}

TEST(FivepointSolver, WrongSizesLeaveTheListAlone) {
    lcg_source rng(5);
    const two_view_scene::scene s = two_view_scene::make_scene(rng, 6);
    const std::vector<point3d> five(s.q1.begin(), s.q1.begin() + 5), four(s.q1.begin(), s.q1.begin() + 4);
    const std::vector<point3d> five2(s.q2.begin(), s.q2.begin() + 5), four2(s.q2.begin(), s.q2.begin() + 4);
    struct sizes {
        const std::vector<point3d>& a;
        const std::vector<point3d>& b;
    } cases[] = {{four, four2}, {s.q1, s.q2}, {five, four2}, {five, s.q2}};
    // The cases are 4 and 4, 6 and 6, 5 and 4, 5 and 6 points: equal counts other than five, and
    // five on one side only.
    for (const sizes& c : cases) {
        std::vector<matrix3x3<double>> Es(1);
        Es[0].r00 = 42;
        stream_capture err(std::cerr);
        EXPECT_FALSE(estimate_essentials_nister(c.a, c.b, Es));
        EXPECT_EQ(err.text(), "[ERROR] estimate_essentials_nister(): Exactly 5 matches are needed.\n");
        ASSERT_EQ(Es.size(), 1u);
        EXPECT_EQ(Es[0].r00, 42);
    }
}

TEST(FivepointSolver, AppendsAfterExistingMatrices) {
    lcg_source rng(9);
    const two_view_scene::scene s = two_view_scene::make_scene(rng, 5);
    std::vector<matrix3x3<double>> fresh, Es(2);
    Es[0].r00 = 1;
    Es[1].r00 = 2;
    ASSERT_TRUE(estimate_essentials_nister(s.q1, s.q2, fresh));
    ASSERT_TRUE(estimate_essentials_nister(s.q1, s.q2, Es));
    ASSERT_EQ(Es.size(), fresh.size() + 2);
    EXPECT_EQ(Es[0].r00, 1);
    EXPECT_EQ(Es[1].r00, 2);
    // The solver is run twice on the same points, so the appended matrices must equal the fresh
    // ones exactly, shifted by the two already there.
    for (size_t k = 0; k < fresh.size(); ++k)
        for (int m = 0; m < 9; ++m) EXPECT_EQ(Es[k + 2].data()[m], fresh[k].data()[m]);
}

TEST(FivepointSolver, ComplexProduct) {
    using C = std::complex<double>;
    const C A[6] = {{1, 1}, {2, 0}, {0, -1}, {3, 2}, {1, 0}, {0, 1}};  // 2 x 3
    const C B[3] = {{1, 0}, {0, 1}, {2, 2}};                         // 3 x 1
    C R[2];
    matrix_product_complex(2, 3, 3, 1, A, B, R);
    // Small whole numbers keep the products exact: R[0] = (1 + i) + 2i + (2 - 2i) = 3 + i and R[1]
    // = (3 + 2i) + i + (-2 + 2i) = 1 + 5i.
    EXPECT_EQ(R[0], A[0] * B[0] + A[1] * B[1] + A[2] * B[2]);
    EXPECT_EQ(R[1], A[3] * B[0] + A[4] * B[1] + A[5] * B[2]);

    C untouched[2] = {{5, 5}, {6, 6}};
    stream_capture err(std::cerr);
    matrix_product_complex(2, 3, 2, 1, A, B, untouched);
    EXPECT_EQ(err.text(),
              "[ERROR] matrix_product_complex(): The number of columns of A and the number of rows of B must be "
              "equal\n");
    EXPECT_EQ(untouched[0], C(5, 5));
    EXPECT_EQ(untouched[1], C(6, 6));
}
