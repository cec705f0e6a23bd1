/*
 * Checks the rotation, quaternion, slerp, polar, null-vector and eigenvalue routines of the matrix
 * library against hand-computed values and by round trips. Matrices are flat row-major arrays.
 * Inputs are literal matrices or come from rotation(); a result is then converted back, or its
 * factors are multiplied together again and compared with the input. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/sfm/matrix.h"
#include "stream_capture.h"

namespace {

const double kPi = 3.141592653589793;

// The length comes from b, so a must hold at least b.size() values. A tol of 0 asks for exact
// equality.
void expect_near(const double* a, const std::vector<double>& b, double tol) {
    for (size_t i = 0; i < b.size(); i++) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// Normalises its own copy of the axis first, so callers can pass any nonzero vector; a zero axis
// would divide by zero.
std::vector<double> rotation(std::vector<double> axis, double angle) {
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& a : axis) a /= n;
    std::vector<double> R(9);
    axis_angle_to_matrix(axis.data(), angle, R.data());
    return R;
}

}  // namespace

TEST(Rotation, QuarterTurnAboutZ) {
    double axis[3] = {0, 0, 1}, R[9];
    axis_angle_to_matrix(axis, kPi / 2, R);
    expect_near(R, {0, -1, 0, 1, 0, 0, 0, 0, 1}, 1e-15);

    double back[3], angle;
    matrix_to_axis_angle(R, back, &angle);
    expect_near(back, {0, 0, 1}, 1e-15);
    EXPECT_NEAR(angle, kPi / 2, 1e-15);

    double R4[16];
    axis_angle_to_matrix4(axis, kPi / 2, R4);
    expect_near(R4, {R[0], R[1], R[2], 0, R[3], R[4], R[5], 0, R[6], R[7], R[8], 0, 0, 0, 0, 1}, 0);
}

TEST(Rotation, AxisAngleRoundTripForGenericRotations) {
    // Strictly between 0 and pi, where axis and angle are unique; at pi the axis could come back
    // negated. The axis below already has unit length: 0.1296 + 0.2304 + 0.64 = 1.
    for (double angle : {0.3, 1.7, 3.0}) {
        SCOPED_TRACE(angle);
        std::vector<double> axis = {0.36, -0.48, 0.8};
        std::vector<double> R = rotation(axis, angle);
        double back[3], a;
        matrix_to_axis_angle(R.data(), back, &a);
        EXPECT_NEAR(a, angle, 1e-12);
        expect_near(back, axis, 1e-12);
    }
}

TEST(Rotation, HalfTurnAndIdentityHaveAUsableAxis) {
    // No antisymmetric part: the axis comes from (R + I) / 2.
    struct Case {
        std::vector<double> R;
        std::vector<double> axis;
        double angle;
    };
    // For a half turn (R + I) / 2 is the outer product of the axis with itself: the third matrix
    // gives 0.5 throughout its upper left 2 x 2 block, hence the axis (sqrt 0.5, sqrt 0.5, 0). The
    // identity fits every axis, and the test pins (1, 0, 0).
    const std::vector<Case> cases = {
        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {1, 0, 0}, kPi},
        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 1}, kPi},
        {{0, 1, 0, 1, 0, 0, 0, 0, -1}, {std::sqrt(0.5), std::sqrt(0.5), 0}, kPi},
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0}, 0.0},
    };
    for (const Case& c : cases) {
        double R[9], axis[3], angle;
        std::copy(c.R.begin(), c.R.end(), R);
        matrix_to_axis_angle(R, axis, &angle);
        EXPECT_NEAR(angle, c.angle, 1e-15);
        expect_near(axis, c.axis, 1e-15);
        double back[9];
        axis_angle_to_matrix(axis, angle, back);
        expect_near(back, c.R, 1e-15);
    }
}

TEST(Rotation, AngleStaysDefinedWhenRoundingPushesTheTracePastThree) {
    // (trace - 1) / 2 lands just above 1 here, and acos of that unclamped value would be NaN.
    double R[9] = {1 + 1e-15, 0, 0, 0, 1 + 1e-15, 0, 0, 0, 1};
    double axis[3], angle;
    matrix_to_axis_angle(R, axis, &angle);
    EXPECT_EQ(angle, 0.0);
    EXPECT_FALSE(std::isnan(axis[0]));
}

TEST(Quaternion, IdentityAndHalfTurnAboutX) {
    double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, q[4], R[9];
    matrix_to_quaternion(I, q);
    expect_near(q, {1, 0, 0, 0}, 0);
    double unit[4] = {1, 0, 0, 0};
    quaternion_to_matrix(unit, R);
    expect_near(R, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0);

    // The trace is -1 and the scalar part 0, so a formula that divides by the scalar part would
    // break down.
    double Rx[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    matrix_to_quaternion(Rx, q);
    expect_near(q, {0, 1, 0, 0}, 0);
}

TEST(Quaternion, VectorPartPointsAgainstTheRotationAxis) {
    // The library's convention: the quarter turn about +z that
    // axis_angle_to_matrix builds has the quaternion (cos 45, 0, 0, -sin 45).
    double axis[3] = {0, 0, 1}, R[9], q[4];
    axis_angle_to_matrix(axis, kPi / 2, R);
    matrix_to_quaternion(R, q);
    expect_near(q, {std::sqrt(0.5), 0, 0, -std::sqrt(0.5)}, 1e-15);
}

TEST(Quaternion, RoundTripThroughEveryCase) {
    // Positive trace, then half turns that make r00, r11 and r22 the largest.
    const std::vector<std::vector<double>> rotations = {
        rotation({1, 2, 3}, 0.7),
        rotation({1, 0.1, 0.2}, 3.0),
        rotation({0.1, 1, 0.2}, 3.0),
        rotation({0.1, 0.2, 1}, 3.0),
    };
    // Angle 0.7 has trace 1 + 2 cos 0.7, about 2.53, and angle 3.0 about -0.98. The comparison is
    // between matrices because q and -q describe the same rotation.
    for (const std::vector<double>& R : rotations) {
        double q[4], back[9];
        matrix_to_quaternion(const_cast<double*>(R.data()), q);
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-14);
        quaternion_to_matrix(q, back);
        expect_near(back, R, 1e-14);
    }
}

TEST(Slerp, EndpointsMidpointAndIdenticalInputs) {
    double v1[3] = {1, 0, 0}, v2[3] = {0, 1, 0}, v3[3];
    slerp(v1, v2, 0.0, v3);
    expect_near(v3, {1, 0, 0}, 1e-7);
    slerp(v1, v2, 1.0, v3);
    expect_near(v3, {0, 1, 0}, 1e-7);
    slerp(v1, v2, 0.5, v3);
    expect_near(v3, {std::sqrt(0.5), std::sqrt(0.5), 0}, 1e-12);

    // The angle between equal vectors is 0, so the usual division by its sine would give 0/0.
    slerp(v1, v1, 0.3, v3);
    for (double c : v3) EXPECT_TRUE(std::isfinite(c));
    expect_near(v3, {1, 0, 0}, 1e-7);
}

TEST(PolarDecomposition, RotationAndGeneralMatrix) {
    std::vector<double> R = rotation({1, -1, 2}, 0.9);
    double Q[9], S[9];
    matrix_polar_decomposition(3, R.data(), Q, S);
    expect_near(Q, R, 1e-14);
    expect_near(S, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14);

    double A[9] = {2, 1, 0, -1, 3, 1, 0.5, 0, 1};
    matrix_polar_decomposition(3, A, Q, S);
    double QS[9], QtQ[9];
    matrix_product(3, 3, 3, 3, Q, S, QS);
    expect_near(QS, {A, A + 9}, 1e-13);
    matrix_transpose_product(3, 3, 3, 3, Q, Q, QtQ);
    expect_near(QtQ, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14);
    // Q S = A holds for any orthogonal Q with S = Q^T A; the symmetry of S is needed to tell the
    // polar factors from the rest.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(S[i * 3 + j], S[j * 3 + i], 1e-14);
}

TEST(MinimumUnitNormSolution, NullVectorOfTallAndWideSystems) {
    // Rows orthogonal to (1, 2, -2) / 3, one row repeated: rank 2.
    double tall[12] = {2, -1, 0, 0, 1, 1, 2, 0, 1, 2, -1, 0};
    double x[3];
    matrix_minimum_unit_norm_solution(4, 3, tall, x);
    // A unit null vector is determined up to its sign, so the expected one takes the sign of x[0].
    const double s = x[0] > 0 ? 1 : -1;
    expect_near(x, {s / 3, 2 * s / 3, -2 * s / 3}, 1e-14);

    // Two equations in three unknowns: the null space lies past the computed values.
    double wide[6] = {2, -1, 0, 0, 1, 1};
    matrix_minimum_unit_norm_solution(2, 3, wide, x);
    double Ax[2];
    matrix_product(2, 3, 3, 1, wide, x, Ax);
    EXPECT_NEAR(Ax[0], 0.0, 1e-14);
    EXPECT_NEAR(Ax[1], 0.0, 1e-14);
    EXPECT_NEAR(x[0] * x[0] + x[1] * x[1] + x[2] * x[2], 1.0, 1e-14);
}

TEST(Dgeev, RealEigenpairsOnly) {
    // A quarter turn has eigenvalues +i and -i. Complex pairs are left out of the count and
    // nothing is written for them, so the 7s must survive.
    double rot90[4] = {0, -1, 1, 0}, evec[4] = {7, 7, 7, 7}, eval[2] = {7, 7};
    EXPECT_EQ(dgeev_driver(2, rot90, evec, eval), 0);
    EXPECT_EQ(eval[0], 7.0);
    EXPECT_EQ(evec[0], 7.0);

    double diag[4] = {3, 0, 0, 1};
    ASSERT_EQ(dgeev_driver(2, diag, evec, eval), 2);
    // Eigenvectors are stored one per row, the k-th starting at evec + 2 * k. Their order is left
    // open, hence the max and min below.
    for (int k = 0; k < 2; k++) {
        double Av[2];
        matrix_product(2, 2, 2, 1, diag, evec + 2 * k, Av);
        EXPECT_NEAR(Av[0], eval[k] * evec[2 * k], 1e-15);
        EXPECT_NEAR(Av[1], eval[k] * evec[2 * k + 1], 1e-15);
        EXPECT_NEAR(std::hypot(evec[2 * k], evec[2 * k + 1]), 1.0, 1e-15);
    }
    EXPECT_EQ(std::max(eval[0], eval[1]), 3.0);
    EXPECT_EQ(std::min(eval[0], eval[1]), 1.0);

    // A 3 x 3 with one real eigenvalue (2, on the z axis) beside a complex pair.
    double mixed[9] = {0, -1, 0, 1, 0, 0, 0, 0, 2}, evec3[9], eval3[3];
    ASSERT_EQ(dgeev_driver(3, mixed, evec3, eval3), 1);
    EXPECT_NEAR(eval3[0], 2.0, 1e-15);
    EXPECT_NEAR(std::fabs(evec3[2]), 1.0, 1e-15);

    // Non-symmetric: the eigenvectors are those of A, not of A^T.
    double upper[4] = {2, 1, 0, 3};
    ASSERT_EQ(dgeev_driver(2, upper, evec, eval), 2);
    for (int k = 0; k < 2; k++) {
        double Av[2];
        matrix_product(2, 2, 2, 1, upper, evec + 2 * k, Av);
        EXPECT_NEAR(Av[0], eval[k] * evec[2 * k], 1e-14);
        EXPECT_NEAR(Av[1], eval[k] * evec[2 * k + 1], 1e-14);
    }

    double with_nan[4] = {1, std::numeric_limits<double>::quiet_NaN(), 0, 1};
    std::string out;
    int count = -1;
    out = capture_stdout([&] { count = dgeev_driver(2, with_nan, evec, eval); });
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, "[dgeev_driver] Error: nan encountered\n");
}
