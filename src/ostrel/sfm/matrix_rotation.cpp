// Rotations (axis-angle, quaternions, slerp), the polar decomposition, the
// minimum-norm null vector and the real eigenproblem driver.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "ostrel/sfm/lapack.h"
#include "ostrel/sfm/matrix.h"

void matrix_to_axis_angle(double* R, double* axis, double* angle) {
    const double d1 = R[7] - R[5], d2 = R[2] - R[6], d3 = R[3] - R[1];
    const double norm = std::sqrt(d1 * d1 + d2 * d2 + d3 * d3);
    // Rounding can push the trace of a rotation just past 3 or -1.
    const double c = std::min(1.0, std::max(-1.0, (R[0] + R[4] + R[8] - 1.0) * 0.5));
    *angle = std::acos(c);

    if (norm > 1e-12) {
        axis[0] = d1 / norm;
        axis[1] = d2 / norm;
        axis[2] = d3 / norm;
        return;
    }
    // No antisymmetric part: the angle is 0 or pi. Then (R + I) / 2 = a a^T
    // (or I for the identity), so the column with the largest diagonal entry
    // is a multiple of the axis; its own entry is kept positive.
    int best = 0;
    for (int i = 1; i < 3; i++)
        if (R[i * 4] > R[best * 4]) best = i;
    double a[3];
    for (int i = 0; i < 3; i++) a[i] = (R[i * 3 + best] + (i == best ? 1.0 : 0.0)) * 0.5;
    const double an = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    for (int i = 0; i < 3; i++) axis[i] = (an > 0.0) ? a[i] / an : (i == 0 ? 1.0 : 0.0);
}

void axis_angle_to_matrix(double* axis, double angle, double* R) {
    const double x = axis[0], y = axis[1], z = axis[2];
    double N[9] = {0.0, -z, y, z, 0.0, -x, -y, x, 0.0};
    double I[9], N2[9], sN[9], cN2[9];
    const double c = std::cos(angle), s = std::sin(angle);

    matrix_ident(3, I);
    matrix_product33(N, N, N2);
    matrix_scale(3, 3, N, s, sN);
    matrix_scale(3, 3, N2, 1.0 - c, cN2);
    matrix_sum(3, 3, 3, 3, I, sN, R);
    matrix_sum(3, 3, 3, 3, R, cN2, R);
}

void axis_angle_to_matrix4(double* axis, double angle, double* R) {
    double R3[9];
    axis_angle_to_matrix(axis, angle, R3);
    matrix_ident(4, R);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) R[i * 4 + j] = R3[i * 3 + j];
}

void matrix_to_quaternion(double* R, double* q) {
    const double r00 = R[0], r01 = R[1], r02 = R[2];
    const double r10 = R[3], r11 = R[4], r12 = R[5];
    const double r20 = R[6], r21 = R[7], r22 = R[8];
    const double tr = r00 + r11 + r22;
    double p;
    if (tr > 0.0) {
        p = tr + 1.0;
        q[0] = tr + 1.0;
        q[1] = r12 - r21;
        q[2] = r20 - r02;
        q[3] = r01 - r10;
    } else if (r00 > r11 && r00 > r22) {
        p = 1.0 + r00 - r11 - r22;
        q[0] = r12 - r21;
        q[1] = 1.0 + r00 - r11 - r22;
        q[2] = r10 + r01;
        q[3] = r20 + r02;
    } else if (r11 > r22) {
        p = 1.0 + r11 - r00 - r22;
        q[0] = r20 - r02;
        q[1] = r10 + r01;
        q[2] = 1.0 + r11 - r00 - r22;
        q[3] = r21 + r12;
    } else {
        p = 1.0 + r22 - r00 - r11;
        q[0] = r01 - r10;
        q[1] = r20 + r02;
        q[2] = r21 + r12;
        q[3] = 1.0 + r22 - r00 - r11;
    }
    const double f = 0.5 / std::sqrt(p);
    for (int i = 0; i < 4; i++) q[i] *= f;
}

void quaternion_to_matrix(double* q, double* R) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double sqw = w * w, sqx = x * x, sqy = y * y, sqz = z * z;
    R[0] = sqx - sqy - sqz + sqw;
    R[4] = -sqx + sqy - sqz + sqw;
    R[8] = -sqx - sqy + sqz + sqw;
    R[1] = 2.0 * (x * y + z * w);
    R[3] = 2.0 * (x * y - z * w);
    R[2] = 2.0 * (x * z - y * w);
    R[6] = 2.0 * (x * z + y * w);
    R[5] = 2.0 * (y * z + x * w);
    R[7] = 2.0 * (y * z - x * w);
}

void slerp(double* v1, double* v2, double t, double* v3) {
    double dot;
    matrix_product(1, 3, 3, 1, v1, v2, &dot);
    // Keeps sin(angle) away from 0 for (anti)parallel inputs.
    if (dot < -0.99999999) dot = -0.99999999;
    if (dot > 0.99999999) dot = 0.99999999;
    const double angle = std::acos(dot);
    const double sa = std::sin(angle);
    const double w1 = std::sin((1.0 - t) * angle) / sa, w2 = std::sin(t * angle) / sa;
    for (int i = 0; i < 3; i++) v3[i] = w1 * v1[i] + w2 * v2[i];
}

void matrix_polar_decomposition(int n, double* A, double* Q, double* S, ostrel::message_sink& sink) {
    const size_t nn = static_cast<size_t>(std::max(n, 0)) * std::max(n, 0);
    std::vector<double> U(nn), VT(nn), sigma(std::max(n, 1)), D(nn), tmp(nn);
    dgesvd_driver(n, n, A, U.data(), sigma.data(), VT.data(), sink);

    matrix_product(n, n, n, n, U.data(), VT.data(), Q, sink);

    matrix_zeroes(n, n, D.data());
    for (int i = 0; i < n; i++) D[i * n + i] = sigma[i];
    matrix_transpose_product(n, n, n, n, VT.data(), D.data(), tmp.data(), sink);
    matrix_product(n, n, n, n, tmp.data(), VT.data(), S, sink);
}

// With fewer equations than unknowns the rows of VT past min(m, n) span the
// null space of A and count as singular values of 0: the first of them wins
// unless a computed singular value is already exactly 0.
void matrix_minimum_unit_norm_solution(int m, int n, double* A, double* x, ostrel::message_sink& sink) {
    const int k = std::min(m, n);
    std::vector<double> S(std::max(k, 1)), VT(static_cast<size_t>(std::max(n, 0)) * std::max(n, 0));
    dgesvd_driver_vt(m, n, A, S.data(), VT.data(), sink);

    double best = DBL_MAX;
    int best_idx = 0;
    for (int i = 0; i < n; i++) {
        const double s = (i < k) ? S[i] : 0.0;
        if (s < best) {
            best = s;
            best_idx = i;
        }
    }
    for (int j = 0; j < n; j++) x[j] = VT[best_idx * n + j];
}

// A failed call stores nothing and returns 0: the eigenvalues the routine did
// not reach are not set, and the eigenvectors are not computed at all.
int dgeev_driver(int n, double* A, double* evec, double* eval, ostrel::message_sink& sink) {
    const size_t nn = static_cast<size_t>(std::max(n, 0)) * std::max(n, 0);
    std::vector<double> Acm(nn);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) Acm[j * n + i] = A[i * n + j];
    for (double v : Acm)
        if (std::isnan(v)) {
            ostrel::print_formatted(sink.out(), "[dgeev_driver] Error: nan encountered\n");
            return 0;
        }

    const char jobvl = 'N', jobvr = 'V';
    const int lda = std::max(n, 1), ldvl = 1, ldvr = std::max(n, 1);
    std::vector<double> wr(std::max(n, 1)), wi(std::max(n, 1)), vr(std::max<size_t>(nn, 1));
    double vl = 0.0, query = 0.0;
    int lwork = -1, info = 0;
    dgeev_(&jobvl, &jobvr, &n, Acm.data(), &lda, wr.data(), wi.data(), &vl, &ldvl, vr.data(), &ldvr, &query, &lwork,
           &info);
    if (info == 0) {
        lwork = std::max(1, static_cast<int>(query));
        std::vector<double> work(lwork);
        dgeev_(&jobvl, &jobvr, &n, Acm.data(), &lda, wr.data(), wi.data(), &vl, &ldvl, vr.data(), &ldvr, work.data(),
               &lwork, &info);
    }
    if (info < 0) {
        ostrel::print_formatted(sink.out(), "Error in call to dgeev (argument %d was invalid\n", -info);
        return 0;
    }
    if (info > 0) {
        ostrel::print_formatted(sink.out(), "Error: not all eigenvalues have converged\n");
        return 0;
    }

    int count = 0;
    for (int j = 0; j < n; j++) {
        if (wi[j] != 0.0) continue;
        eval[count] = wr[j];
        for (int i = 0; i < n; i++) evec[count * n + i] = vr[j * n + i];
        count++;
    }
    return count;
}
