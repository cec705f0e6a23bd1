// Local optimisation of an essential-matrix hypothesis: a Levenberg-Marquardt
// refit on its inliers of the symmetric epipolar error in pixels (the
// residual the inlier test thresholds), over the five degrees
// of freedom of E = [t]x R, and the loop that scores each refit as a new
// hypothesis and refits again while that gains inliers.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"

namespace {

void cross_matrix(const double* v, double* M) {
    M[0] = 0;
    M[1] = -v[2];
    M[2] = v[1];
    M[3] = v[2];
    M[4] = 0;
    M[5] = -v[0];
    M[6] = -v[1];
    M[7] = v[0];
    M[8] = 0;
}

void product33(const double* A, const double* B, double* R) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) R[i * 3 + j] = A[i * 3] * B[j] + A[i * 3 + 1] * B[3 + j] + A[i * 3 + 2] * B[6 + j];
}

double determinant33(const double* A) {
    return A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
           A[2] * (A[3] * A[7] - A[4] * A[6]);
}

// exp([w]x) by Rodrigues' formula.
void rotation_of(const double* w, double* R) {
    const double theta = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    double W[9], W2[9];
    cross_matrix(w, W);
    product33(W, W, W2);
    // sin(theta)/theta and (1 - cos(theta))/theta^2, by their series near 0.
    const double a = theta < 1e-8 ? 1.0 : std::sin(theta) / theta;
    const double b = theta < 1e-8 ? 0.5 : (1.0 - std::cos(theta)) / (theta * theta);
    for (int m = 0; m < 9; m++) R[m] = (m % 4 == 0 ? 1.0 : 0.0) + a * W[m] + b * W2[m];
}

// A pose (R, t), |t| = 1, with E proportional to [t]x R, from the singular
// value decomposition E = U S V^T: t = U e3 and R = U W V^T with U and V
// turned into rotations (a sign of E does not change any residual).
bool pose_of(const double* E, double* R, double* t) {
    double A[9], U[9], S[3], VT[9];
    std::copy(E, E + 9, A);
    ostrel::discarding_sink quiet;
    if (!dgesvd_driver(3, 3, A, U, S, VT, quiet)) return false;
    if (!(S[0] > 0) || !std::isfinite(S[0])) return false;
    if (determinant33(U) < 0)
        for (int m = 0; m < 9; m++) U[m] = -U[m];
    if (determinant33(VT) < 0)
        for (int m = 0; m < 9; m++) VT[m] = -VT[m];
    const double W[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    double UW[9];
    product33(U, W, UW);
    product33(UW, VT, R);
    for (int i = 0; i < 3; i++) t[i] = U[i * 3 + 2];
    return true;
}

void essential_of(const double* R, const double* t, double* E) {
    double T[9];
    cross_matrix(t, T);
    product33(T, R, E);
}

// F = K2_inv^T E K1_inv.
void pixel_fundamental(const double* K1_inv, const double* K2_inv, const double* E, double* F) {
    double EK[9];
    product33(E, K1_inv, EK);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            F[i * 3 + j] = K2_inv[i] * EK[j] + K2_inv[3 + i] * EK[3 + j] + K2_inv[6 + i] * EK[6 + j];
}

// Two unit vectors orthogonal to the unit vector t and to each other.
void tangent_basis(const double* t, double* b1, double* b2) {
    // Cross t with the axis it is least aligned with.
    int axis = 0;
    for (int i = 1; i < 3; i++)
        if (std::fabs(t[i]) < std::fabs(t[axis])) axis = i;
    double e[3] = {0, 0, 0};
    e[axis] = 1;
    matrix_cross(t, e, b1);
    const double n1 = std::sqrt(b1[0] * b1[0] + b1[1] * b1[1] + b1[2] * b1[2]);
    for (int i = 0; i < 3; i++) b1[i] /= n1;
    matrix_cross(t, b1, b2);
}

// The pose moved by the step p: R <- exp([p0..2]x) R, t <- t + p3 b1 + p4 b2 normalised.
void apply_step(const double* R, const double* t, const double* b1, const double* b2, const double* p, double* R_out,
                double* t_out) {
    double dR[9];
    rotation_of(p, dR);
    product33(dR, R, R_out);
    double n = 0;
    for (int i = 0; i < 3; i++) {
        t_out[i] = t[i] + p[3] * b1[i] + p[4] * b2[i];
        n += t_out[i] * t_out[i];
    }
    n = std::sqrt(n);
    for (int i = 0; i < 3; i++) t_out[i] /= n;
}

// The signed symmetric epipolar error of one pixel correspondence under F,
// e / (2 |l1|) + e / (2 |l2|) for e = r^T F l and the epipolar lines l1 = F l
// in the second image and l2 = F^T r in the first (|.| of their first two
// entries): the residual of the inlier test, with the sign of e. Its gradient
// in the nine entries of F goes to grad when given.
double epipolar_error(const double* F, const point3d& l, const point3d& r, double* grad) {
    const double x1[3] = {l.x, l.y, l.z}, x2[3] = {r.x, r.y, r.z};
    double a[3], b[3];
    for (int i = 0; i < 3; i++) {
        a[i] = F[i * 3] * x1[0] + F[i * 3 + 1] * x1[1] + F[i * 3 + 2] * x1[2];
        b[i] = F[i] * x2[0] + F[3 + i] * x2[1] + F[6 + i] * x2[2];
    }
    const double e = x2[0] * a[0] + x2[1] * a[1] + x2[2] * a[2];
    const double A = a[0] * a[0] + a[1] * a[1], B = b[0] * b[0] + b[1] * b[1];
    if (!(A > 0 && B > 0)) {
        if (grad)
            for (int m = 0; m < 9; m++) grad[m] = 0;
        return 0;
    }
    const double ia = 1.0 / std::sqrt(A), ib = 1.0 / std::sqrt(B);
    const double h = 0.5 * (ia + ib);
    if (grad) {
        // d(e h) = h de - e/4 (A^-3/2 dA + B^-3/2 dB)
        const double ca = 0.25 * e * ia / A, cb = 0.25 * e * ib / B;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                double d = x2[i] * x1[j] * h;
                if (i < 2) d -= ca * 2 * a[i] * x1[j];
                if (j < 2) d -= cb * 2 * b[j] * x2[i];
                grad[i * 3 + j] = d;
            }
    }
    return e * h;
}

double sum_of_squares(const double* F, const std::vector<point3d>& retin_i, const std::vector<point3d>& retin_j,
                      const std::vector<int>& used) {
    double sum = 0;
    for (int k : used) {
        const double r = epipolar_error(F, retin_i[k], retin_j[k], nullptr);
        sum += r * r;
    }
    return sum;
}

// Cholesky solve of the symmetric positive definite 5 x 5 system A x = b.
bool solve5(const double* A, const double* b, double* x) {
    double L[25] = {0};
    for (int i = 0; i < 5; i++) {
        for (int j = 0; j <= i; j++) {
            double s = A[i * 5 + j];
            for (int k = 0; k < j; k++) s -= L[i * 5 + k] * L[j * 5 + k];
            if (i == j) {
                if (!(s > 0)) return false;
                L[i * 5 + i] = std::sqrt(s);
            } else {
                L[i * 5 + j] = s / L[j * 5 + j];
            }
        }
    }
    double y[5];
    for (int i = 0; i < 5; i++) {
        double s = b[i];
        for (int k = 0; k < i; k++) s -= L[i * 5 + k] * y[k];
        y[i] = s / L[i * 5 + i];
    }
    for (int i = 4; i >= 0; i--) {
        double s = y[i];
        for (int k = i + 1; k < 5; k++) s -= L[k * 5 + i] * x[k];
        x[i] = s / L[i * 5 + i];
    }
    return true;
}

}  // namespace

bool refine_essential(const double* E, const double* K1_inv, const double* K2_inv,
                      const std::vector<point3d>& retin_i, const std::vector<point3d>& retin_j,
                      const std::vector<bool>& outliers, int max_iterations, double* E_out) {
    std::vector<int> used;
    for (std::size_t k = 0; k < retin_i.size(); k++)
        if (!outliers[k]) used.push_back(static_cast<int>(k));
    if (used.size() < 6) return false;  // five points fix E: nothing to average

    double R[9], t[3];
    if (!pose_of(E, R, t)) return false;
    double cur_E[9], F[9];
    essential_of(R, t, cur_E);
    pixel_fundamental(K1_inv, K2_inv, cur_E, F);
    double cost = sum_of_squares(F, retin_i, retin_j, used);
    double lambda = -1;  // set from the first normal matrix

    for (int iter = 0; iter < max_iterations; iter++) {
        // dF/dp at p = 0 for the five step parameters, as nine entries each.
        double b1[3], b2[3];
        tangent_basis(t, b1, b2);
        double T[9], dF[5][9];
        cross_matrix(t, T);
        for (int k = 0; k < 5; k++) {
            double dE[9];
            if (k < 3) {
                double e[3] = {0, 0, 0}, G[9], GR[9];
                e[k] = 1;
                cross_matrix(e, G);
                product33(G, R, GR);
                product33(T, GR, dE);
            } else {
                double B[9];
                cross_matrix(k == 3 ? b1 : b2, B);
                product33(B, R, dE);
            }
            pixel_fundamental(K1_inv, K2_inv, dE, dF[k]);
        }

        double JtJ[25] = {0}, Jtr[5] = {0};
        for (int k : used) {
            double g[9];
            const double r = epipolar_error(F, retin_i[k], retin_j[k], g);
            double J[5];
            for (int p = 0; p < 5; p++) {
                double s = 0;
                for (int m = 0; m < 9; m++) s += g[m] * dF[p][m];
                J[p] = s;
            }
            for (int p = 0; p < 5; p++) {
                Jtr[p] += J[p] * r;
                for (int q = 0; q <= p; q++) JtJ[p * 5 + q] += J[p] * J[q];
            }
        }
        for (int p = 0; p < 5; p++)
            for (int q = p + 1; q < 5; q++) JtJ[p * 5 + q] = JtJ[q * 5 + p];
        if (lambda < 0) {
            double max_diag = 0;
            for (int p = 0; p < 5; p++) max_diag = std::max(max_diag, JtJ[p * 6]);
            lambda = 1e-3 * max_diag;
        }

        // Damped steps until one lowers the cost; give up after a few.
        bool improved = false;
        for (int attempt = 0; attempt < 8 && !improved; attempt++) {
            double A[25], minus_g[5], step[5];
            std::copy(JtJ, JtJ + 25, A);
            for (int p = 0; p < 5; p++) {
                A[p * 6] += lambda;
                minus_g[p] = -Jtr[p];
            }
            if (!solve5(A, minus_g, step)) {
                lambda *= 10;
                continue;
            }
            double R_new[9], t_new[3], E_new[9], F_new[9];
            apply_step(R, t, b1, b2, step, R_new, t_new);
            essential_of(R_new, t_new, E_new);
            pixel_fundamental(K1_inv, K2_inv, E_new, F_new);
            const double new_cost = sum_of_squares(F_new, retin_i, retin_j, used);
            if (new_cost < cost) {
                const double gain = cost - new_cost;
                std::copy(R_new, R_new + 9, R);
                std::copy(t_new, t_new + 3, t);
                std::copy(F_new, F_new + 9, F);
                cost = new_cost;
                lambda = std::max(lambda * 0.1, 1e-12);
                improved = true;
                // Converged once a step gains next to nothing.
                if (gain <= 1e-10 * new_cost) iter = max_iterations;
            } else {
                lambda *= 10;
            }
        }
        if (!improved) break;
    }
    essential_of(R, t, E_out);
    for (int m = 0; m < 9; m++)
        if (!std::isfinite(E_out[m])) return false;
    return true;
}

int refine_best_essential(best_essential& best, double* K1_inv, double* K2_inv, const std::vector<point3d>& retin_i,
                          const std::vector<point3d>& retin_j, double thresh, std::vector<bool>& flags,
                          int max_refits, int max_steps) {
    int taken = 0;
    for (int refit = 0; best.found && refit < max_refits; refit++) {
        double E[9];
        if (!refine_essential(best.E, K1_inv, K2_inv, retin_i, retin_j, best.outliers, max_steps, E)) break;
        const std::vector<matrix3x3<double>> Es(1, matrix3x3<double>(E));
        const int before = best.n_inliers;
        const double before_score = best.score;
        best.consider(Es, K1_inv, K2_inv, retin_i, retin_j, thresh, flags);
        taken += best.n_inliers != before || best.score != before_score;
        // Another refit pays only while this one gained inliers.
        if (best.n_inliers <= before) break;
    }
    return taken;
}
