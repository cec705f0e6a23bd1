// The five epipolar equations leave a four-dimensional null space
// E = x E0 + y E1 + z E2 + E3. The ten cubic constraints on it, eliminated
// down to the monomials without x^2 z, y^2 z, x y z and their partners x^2,
// y^2, x y, give three equations linear in (x, y, 1) with coefficients
// polynomial in z; their determinant is of degree 10 in z. Each real root z
// gives (x, y) from the null vector of that 3 x 3 matrix.
#include "ostrel/sfm/fivepoint_polynomial.h"

#include <algorithm>
#include <cmath>

#include "ostrel/sfm/sfm.h"

using ostrel::matrix3x3;
using ostrel::point3d;

namespace {

// Null space of the 5 x 9 design matrix by Gauss-Jordan elimination with
// full pivoting: four basis vectors, one per free column. False without a
// usable pivot.
bool null_space(double Q[5][9], double EE[4][9]) {
    int pivot_col[5];
    bool used[9] = {false};
    for (int r = 0; r < 5; ++r) {
        int pr = -1, pc = -1;
        double best = 0.0;
        for (int i = r; i < 5; ++i)
            for (int c = 0; c < 9; ++c)
                if (!used[c] && std::fabs(Q[i][c]) > best) best = std::fabs(Q[i][c]), pr = i, pc = c;
        if (pr < 0 || !(best > 1e-300)) return false;
        if (pr != r)
            for (int c = 0; c < 9; ++c) std::swap(Q[r][c], Q[pr][c]);
        const double inv = 1.0 / Q[r][pc];
        for (int c = 0; c < 9; ++c) Q[r][c] *= inv;
        for (int i = 0; i < 5; ++i) {
            if (i == r || Q[i][pc] == 0.0) continue;
            const double f = Q[i][pc];
            for (int c = 0; c < 9; ++c) Q[i][c] -= f * Q[r][c];
        }
        used[pc] = true;
        pivot_col[r] = pc;
    }
    int k = 0;
    for (int c = 0; c < 9; ++c) {
        if (used[c]) continue;
        for (int m = 0; m < 9; ++m) EE[k][m] = 0.0;
        EE[k][c] = 1.0;
        for (int r = 0; r < 5; ++r) EE[k][pivot_col[r]] = -Q[r][c];
        ++k;
    }
    // Orthonormal, as a singular value decomposition would give it: the
    // constraint coefficients are then of one scale.
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < a; ++b) {
            double d = 0.0;
            for (int m = 0; m < 9; ++m) d += EE[a][m] * EE[b][m];
            for (int m = 0; m < 9; ++m) EE[a][m] -= d * EE[b][m];
        }
        double n2 = 0.0;
        for (int m = 0; m < 9; ++m) n2 += EE[a][m] * EE[a][m];
        const double inv = 1.0 / std::sqrt(n2);
        for (int m = 0; m < 9; ++m) EE[a][m] *= inv;
    }
    return true;
}

// Solves L C = T for the 10 x 10 matrices (row-major) by LU with partial
// pivoting; C overwrites T. False when L is singular.
bool solve_10(double L[10][10], double T[10][10]) {
    for (int k = 0; k < 10; ++k) {
        int p = k;
        for (int i = k + 1; i < 10; ++i)
            if (std::fabs(L[i][k]) > std::fabs(L[p][k])) p = i;
        if (!(std::fabs(L[p][k]) > 1e-300)) return false;
        if (p != k) {
            for (int c = 0; c < 10; ++c) std::swap(L[k][c], L[p][c]), std::swap(T[k][c], T[p][c]);
        }
        const double inv = 1.0 / L[k][k];
        for (int i = k + 1; i < 10; ++i) {
            const double f = L[i][k] * inv;
            if (f == 0.0) continue;
            for (int c = k + 1; c < 10; ++c) L[i][c] -= f * L[k][c];
            for (int c = 0; c < 10; ++c) T[i][c] -= f * T[k][c];
        }
    }
    for (int k = 9; k >= 0; --k) {
        const double inv = 1.0 / L[k][k];
        for (int c = 0; c < 10; ++c) {
            double s = T[k][c];
            for (int j = k + 1; j < 10; ++j) s -= L[k][j] * T[j][c];
            T[k][c] = s * inv;
        }
    }
    return true;
}

// Polynomials as coefficient arrays, lowest power first.
void poly_mul(const double* a, int da, const double* b, int db, double* r) {
    for (int i = 0; i <= da + db; ++i) r[i] = 0.0;
    for (int i = 0; i <= da; ++i)
        for (int j = 0; j <= db; ++j) r[i + j] += a[i] * b[j];
}

double poly_eval(const double* c, int degree, double t) {
    double v = c[degree];
    for (int i = degree - 1; i >= 0; --i) v = v * t + c[i];
    return v;
}

// Sturm chain of p: p, p', then minus the remainders. chain[k] has degree deg[k].
struct sturm_chain {
    double c[12][11];
    int deg[12];
    int count = 0;

    void build(const double* p, int degree) {
        count = 0;
        for (int i = 0; i <= degree; ++i) c[0][i] = p[i];
        deg[0] = degree;
        for (int i = 1; i <= degree; ++i) c[1][i - 1] = i * p[i];
        deg[1] = degree - 1;
        count = 2;
        while (deg[count - 1] > 0) {
            const double* a = c[count - 2];
            const double* b = c[count - 1];
            const int da = deg[count - 2], db = deg[count - 1];
            double rem[11];
            for (int i = 0; i <= da; ++i) rem[i] = a[i];
            for (int i = da; i >= db; --i) {
                const double q = rem[i] / b[db];
                for (int j = 0; j <= db; ++j) rem[i - db + j] -= q * b[j];
            }
            int dr = db - 1;
            double scale = 0.0;
            for (int i = 0; i <= dr; ++i) scale = std::max(scale, std::fabs(rem[i]));
            // A remainder that vanishes (to rounding) ends the chain: p has a
            // repeated root, which a sampled solve does not need to resolve.
            double ref = 0.0;
            for (int i = 0; i <= db; ++i) ref = std::max(ref, std::fabs(b[i]));
            if (!(scale > 1e-14 * ref)) break;
            while (dr > 0 && std::fabs(rem[dr]) <= 1e-300) --dr;
            for (int i = 0; i <= dr; ++i) c[count][i] = -rem[i] / scale;
            deg[count] = dr;
            ++count;
        }
    }

    int sign_changes(double t) const {
        int changes = 0;
        double last = 0.0;
        for (int k = 0; k < count; ++k) {
            const double v = poly_eval(c[k], deg[k], t);
            if (v == 0.0) continue;
            if (last != 0.0 && (v < 0) != (last < 0)) ++changes;
            last = v;
        }
        return changes;
    }
};

// The one root of p in (lo, hi], p(lo) and p(hi) of opposite signs or p(hi) = 0.
double polish_root(const double* p, const double* dp, int degree, double lo, double hi) {
    double flo = poly_eval(p, degree, lo);
    double t = 0.5 * (lo + hi);
    for (int it = 0; it < 100; ++it) {
        const double f = poly_eval(p, degree, t);
        if (f == 0.0) return t;
        if ((f < 0) == (flo < 0))
            lo = t, flo = f;
        else
            hi = t;
        const double d = poly_eval(dp, degree - 1, t);
        double next = d != 0.0 ? t - f / d : 0.5 * (lo + hi);
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (std::fabs(next - t) <= 1e-15 * std::max(1.0, std::fabs(t)) || hi - lo <= 1e-15 * std::max(1.0, std::fabs(t)))
            return next;
        t = next;
    }
    return t;
}

// Gauss-Newton steps on the ten cubic constraints themselves (At,
// column-major 10 x 20, monomials as in the caller) from (x, y, z): the
// determinant's root and the null vector are only as good as the
// elimination's conditioning, the constraints are the exact statement.
void refine_on_constraints(const double* At, double& x, double& y, double& z) {
    for (int it = 0; it < 4; ++it) {
        const double mono[20] = {x * x * x, x * x * y, x * y * y, y * y * y, x * x * z, x * y * z, y * y * z,
                                 x * z * z, y * z * z, z * z * z, x * x,     x * y,     y * y,     x * z,
                                 y * z,     z * z,     x,         y,         z,         1.0};
        const double dx[20] = {3 * x * x, 2 * x * y, y * y, 0, 2 * x * z, y * z, 0, z * z, 0, 0,
                               2 * x,     y,         0,     z, 0,         0,     1, 0,     0, 0};
        const double dy[20] = {0, x * x, 2 * x * y, 3 * y * y, 0, x * z, 2 * y * z, 0, z * z, 0,
                               0, x,     2 * y,     0,         z, 0,     0,         1, 0,     0};
        const double dz[20] = {0, 0, 0, 0, x * x, x * y, y * y, 2 * x * z, 2 * y * z, 3 * z * z,
                               0, 0, 0, x, y,     2 * z, 0,     0,         1,         0};
        double JtJ[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
        double Jtf[3] = {0, 0, 0};
        for (int r = 0; r < 10; ++r) {
            double f = 0, j0 = 0, j1 = 0, j2 = 0;
            for (int c = 0; c < 20; ++c) {
                const double a = At[r + 10 * c];
                f += a * mono[c];
                j0 += a * dx[c];
                j1 += a * dy[c];
                j2 += a * dz[c];
            }
            const double j[3] = {j0, j1, j2};
            for (int u = 0; u < 3; ++u) {
                Jtf[u] += j[u] * f;
                for (int v = 0; v < 3; ++v) JtJ[u][v] += j[u] * j[v];
            }
        }
        const double det = JtJ[0][0] * (JtJ[1][1] * JtJ[2][2] - JtJ[1][2] * JtJ[2][1]) -
                           JtJ[0][1] * (JtJ[1][0] * JtJ[2][2] - JtJ[1][2] * JtJ[2][0]) +
                           JtJ[0][2] * (JtJ[1][0] * JtJ[2][1] - JtJ[1][1] * JtJ[2][0]);
        if (!(std::fabs(det) > 0) || !std::isfinite(det)) return;
        double d[3];
        for (int u = 0; u < 3; ++u) {
            double m[3][3];
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) m[a][b] = b == u ? Jtf[a] : JtJ[a][b];
            d[u] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                    m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
                   det;
        }
        if (!(std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]))) return;
        x -= d[0];
        y -= d[1];
        z -= d[2];
        if (std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]) <=
            1e-13 * (1.0 + std::fabs(x) + std::fabs(y) + std::fabs(z)))
            return;
    }
}

}  // namespace

double essential_defect(const double* e) {
    double EEt[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EEt[3 * i + j] = e[3 * i] * e[3 * j] + e[3 * i + 1] * e[3 * j + 1] + e[3 * i + 2] * e[3 * j + 2];
    const double tr = EEt[0] + EEt[4] + EEt[8];
    double worst = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double v = EEt[3 * i] * e[j] + EEt[3 * i + 1] * e[3 + j] + EEt[3 * i + 2] * e[6 + j];
            worst = std::max(worst, std::fabs(2 * v - tr * e[3 * i + j]));
        }
    const double det = e[0] * (e[4] * e[8] - e[5] * e[7]) - e[1] * (e[3] * e[8] - e[5] * e[6]) +
                       e[2] * (e[3] * e[7] - e[4] * e[6]);
    return std::max(worst, std::fabs(det));
}

int real_polynomial_roots(const double* c, int degree, double bound, double* roots) {
    double p[11];
    for (int i = 0; i <= degree; ++i) p[i] = c[i] / c[degree];
    double dp[10];
    for (int i = 1; i <= degree; ++i) dp[i - 1] = i * p[i];
    sturm_chain chain;
    chain.build(p, degree);

    // Intervals (lo, hi] with their sign changes, split until each holds one root.
    struct interval {
        double lo, hi;
        int vlo, vhi;
    };
    interval stack[64];
    int top = 0;
    int n_roots = 0;
    stack[top++] = interval{-bound, bound, chain.sign_changes(-bound), chain.sign_changes(bound)};
    while (top > 0) {
        const interval iv = stack[--top];
        const int inside = iv.vlo - iv.vhi;
        if (inside <= 0) continue;
        if (inside == 1) {
            const double flo = poly_eval(p, degree, iv.lo), fhi = poly_eval(p, degree, iv.hi);
            if ((flo < 0) != (fhi < 0) || fhi == 0.0) {
                roots[n_roots++] = polish_root(p, dp, degree, iv.lo, iv.hi);
                continue;
            }
        }
        if (iv.hi - iv.lo <= 1e-12 * std::max(1.0, std::fabs(iv.hi))) {
            // Roots closer than the width resolve: one of them stands for all.
            roots[n_roots++] = 0.5 * (iv.lo + iv.hi);
            continue;
        }
        if (top + 2 > 64) continue;
        const double mid = 0.5 * (iv.lo + iv.hi);
        const int vmid = chain.sign_changes(mid);
        stack[top++] = interval{mid, iv.hi, vmid, iv.vhi};
        stack[top++] = interval{iv.lo, mid, iv.vlo, vmid};
    }
    std::sort(roots, roots + n_roots);
    return n_roots;
}

bool estimate_essentials_polynomial(const std::vector<point3d>& q1, const std::vector<point3d>& q2,
                                    std::vector<matrix3x3<double>>& Es) {
    if (q1.size() != 5 || q2.size() != 5) return false;
    double Q[5][9];
    for (int k = 0; k < 5; ++k) {
        const double a[3] = {q1[k].x, q1[k].y, q1[k].z};
        const double b[3] = {q2[k].x, q2[k].y, q2[k].z};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) Q[k][3 * r + c] = b[r] * a[c];
    }
    double EE[4][9];
    if (!null_space(Q, EE)) return false;

    // The constraint matrix, column-major 10 x 20; its columns are the
    // monomials x^3 x^2y xy^2 y^3 x^2z xyz y^2z xz^2 yz^2 z^3 | x^2 xy y^2 xz
    // yz z^2 x y z 1.
    double At[200];
    calibrated_fivepoint_helper(At, &EE[0][0]);
    // Leading x^3 y^3 x^2y xy^2 x^2z x^2 y^2z y^2 xyz xy; the rest
    // xz^2 xz x yz^2 yz y z^3 z^2 z 1.
    static const int leading[10] = {0, 3, 1, 2, 4, 10, 6, 12, 5, 11};
    static const int trailing[10] = {7, 13, 16, 8, 14, 17, 9, 15, 18, 19};
    double L[10][10], T[10][10];
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) {
            L[r][c] = At[r + 10 * leading[c]];
            T[r][c] = At[r + 10 * trailing[c]];
        }
    if (!solve_10(L, T)) return false;

    // Rows 4 - z row 5, 6 - z row 7, 8 - z row 9: x (deg 3) + y (deg 3) + 1 (deg 4).
    double B[3][3][5];
    for (int e = 0; e < 3; ++e) {
        const double* a = T[4 + 2 * e];
        const double* b = T[5 + 2 * e];
        for (int v = 0; v < 2; ++v) {
            const int o = 3 * v;
            double* r = B[e][v];
            r[0] = a[o + 2];
            r[1] = a[o + 1] - b[o + 2];
            r[2] = a[o] - b[o + 1];
            r[3] = -b[o];
            r[4] = 0.0;
        }
        double* r = B[e][2];
        r[0] = a[9];
        r[1] = a[8] - b[9];
        r[2] = a[7] - b[8];
        r[3] = a[6] - b[7];
        r[4] = -b[6];
    }
    // det B by the first row: degree 10.
    double t1[8], t2[8];
    double det[11];
    auto cofactor = [&](const double* p, int dp, const double* q, int dq, const double* s, int ds, const double* u,
                        int du, double* out) {  // p q - s u
        poly_mul(p, dp, q, dq, t1);
        poly_mul(s, ds, u, du, t2);
        for (int i = 0; i <= std::max(dp + dq, ds + du); ++i)
            out[i] = (i <= dp + dq ? t1[i] : 0.0) - (i <= ds + du ? t2[i] : 0.0);
    };
    // C0 = ly m1 - l1 my (deg 7), C1 = lx m1 - l1 mx (deg 7), C2 = lx my - ly mx (deg 6)
    double C0[8], C1[8], C2[8];
    cofactor(B[1][1], 3, B[2][2], 4, B[1][2], 4, B[2][1], 3, C0);
    cofactor(B[1][0], 3, B[2][2], 4, B[1][2], 4, B[2][0], 3, C1);
    cofactor(B[1][0], 3, B[2][1], 3, B[1][1], 3, B[2][0], 3, C2);
    C2[7] = 0.0;
    double full[11];
    poly_mul(B[0][0], 3, C0, 7, full);
    for (int i = 0; i <= 10; ++i) det[i] = full[i];
    poly_mul(B[0][1], 3, C1, 7, full);
    for (int i = 0; i <= 10; ++i) det[i] -= full[i];
    poly_mul(B[0][2], 4, C2, 6, full);
    for (int i = 0; i <= 10; ++i) det[i] += full[i];

    int degree = 10;
    double scale = 0.0;
    for (double v : det) scale = std::max(scale, std::fabs(v));
    if (!(scale > 0)) return false;
    while (degree > 0 && std::fabs(det[degree]) <= 1e-14 * scale) --degree;
    if (degree == 0) return true;
    // Every root lies within Fujiwara's bound, 2 max |a_i / a_n|^(1 / (n - i))
    // (a_0 halved), which is far tighter than Cauchy's 1 + max |a_i / a_n| when
    // the coefficients spread widely, and so saves bisections.
    double bound = 0.0;
    for (int i = 0; i < degree; ++i) {
        const double ratio = std::fabs(det[i] / det[degree]) * (i == 0 ? 0.5 : 1.0);
        if (ratio > 0) bound = std::max(bound, std::pow(ratio, 1.0 / (degree - i)));
    }
    bound = 2.0 * bound * (1.0 + 1e-12) + 1e-300;

    double zs[10];
    const int n_roots = real_polynomial_roots(det, degree, bound, zs);
    const std::size_t first = Es.size();
    for (int k = 0; k < n_roots; ++k) {
        double z = zs[k];
        double M[3][3];
        for (int e = 0; e < 3; ++e) {
            M[e][0] = poly_eval(B[e][0], 3, z);
            M[e][1] = poly_eval(B[e][1], 3, z);
            M[e][2] = poly_eval(B[e][2], 4, z);
        }
        // (x, y, 1) spans the null space: the cross product of two rows,
        // the pair whose product is best defined.
        double best[3] = {0, 0, 0};
        for (int a = 0; a < 3; ++a) {
            const int b = (a + 1) % 3;
            const double v[3] = {M[a][1] * M[b][2] - M[a][2] * M[b][1], M[a][2] * M[b][0] - M[a][0] * M[b][2],
                                 M[a][0] * M[b][1] - M[a][1] * M[b][0]};
            if (std::fabs(v[2]) > std::fabs(best[2])) best[0] = v[0], best[1] = v[1], best[2] = v[2];
        }
        if (best[2] == 0.0) continue;
        double x = best[0] / best[2], y = best[1] / best[2];
        refine_on_constraints(At, x, y, z);
        double e[9];
        double norm2 = 0.0;
        for (int m = 0; m < 9; ++m) {
            e[m] = x * EE[0][m] + y * EE[1][m] + z * EE[2][m] + EE[3][m];
            norm2 += e[m] * e[m];
        }
        const double inv = 1.0 / std::sqrt(norm2);
        for (double& v : e) v *= inv;
        // A root that the refinement could not bring onto the constraints is
        // an artefact of the determinant (two nearby roots, say); two roots
        // that refine to one solution count once.
        if (!(essential_defect(e) < 1e-8)) continue;
        bool repeated = false;
        for (std::size_t f = first; f < Es.size() && !repeated; ++f) {
            double d = 0.0;
            for (int m = 0; m < 9; ++m) d = std::max(d, std::fabs(Es[f].data()[m] - e[m]));
            repeated = d < 1e-9;
        }
        if (!repeated) Es.push_back(matrix3x3<double>(e));
    }
    return true;
}
