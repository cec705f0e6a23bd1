// Calibrated two-view geometry: the five-point essential-matrix solver, the
// essential-matrix sampling loop, epipolar residuals and matrix composition.
#include "ostrel/sfm/sfm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ostrel/sfm/sfm_internal.h"
#include "ostrel/sfm/lapack.h"
#include "ostrel/sfm/matrix.h"

using std::complex;

namespace {

// Work array for dgeev_. For an order-10 problem the optimum the routine asks
// for is a few hundred doubles; that fits here, so the solver does not touch
// the heap. A larger request (another LAPACK build) still gets its own buffer.
constexpr int kDgeevStackWork = 2048;

}  // namespace

void fundamental_from_essential(double* K1_inv, double* K2_inv, double* E, double* F) {
    double KtE[9];
    matrix_transpose_product(3, 3, 3, 3, K2_inv, E, KtE);
    matrix_product(3, 3, 3, 3, KtE, K1_inv, F);
}

double epipolar_residual(const double* F, const point3d& l, const point3d& r) {
    const point3d Fl(F[0] * l.x + F[1] * l.y + F[2] * l.z, F[3] * l.x + F[4] * l.y + F[5] * l.z,
                     F[6] * l.x + F[7] * l.y + F[8] * l.z);
    const point3d Fr(F[0] * r.x + F[3] * r.y + F[6] * r.z, F[1] * r.x + F[4] * r.y + F[7] * r.z,
                     F[2] * r.x + F[5] * r.y + F[8] * r.z);
    return std::fabs(0.5 * ostrel::dot_product(r, Fl)) / std::sqrt(Fl.x * Fl.x + Fl.y * Fl.y) +
           std::fabs(0.5 * ostrel::dot_product(l, Fr)) / std::sqrt(Fr.x * Fr.x + Fr.y * Fr.y);
}

namespace sfm_detail {

void solve_shared_factorisation(double* AL, double* AR, double* X) {
    // One LU of AL for all ten right-hand sides. dgesv is dgetrf followed by
    // dgetrs, and the triangular solves treat every column on its own, so this
    // gives the same bits as ten dgesv_driver calls.
    const int n = 10;
    double At[100];
    double B[100];
    int ipiv[10] = {0};
    matrix_transpose(n, n, AL, At);
    // Column s of B (column-major) is column s of AR.
    matrix_transpose(n, n, AR, B);

    int info = 0;
    const int lda = n;
    dgetrf_(&n, &n, At, &lda, ipiv, &info);
    if (info == 0) {
        const char trans = 'N';
        const int nrhs = n;
        const int ldb = n;
        dgetrs_(&trans, &n, &nrhs, At, &lda, ipiv, B, &ldb, &info);
    } else {
        // dgesv skips the solve on a singular factor and leaves b as it was;
        // each of the ten calls would have said so.
        for (int s = 0; s < n; s++) printf("Error [%d] in call to dgesv\n", info);
    }
    matrix_transpose(n, n, B, X);
}

void solve_separately(double* AL, double* AR, double* X) {
    double b[10];
    double x[10];
    for (int s = 0; s < 10; s++) {
        for (int i = 0; i < 10; i++) b[i] = AR[10 * i + s];
        dgesv_driver(10, AL, b, x);
        for (int i = 0; i < 10; i++) X[10 * i + s] = x[i];
    }
}


// The residual pass as one plain loop, kept to check and time the blocked one.
int evaluate_fundamental_reference(const double* F, const std::vector<point3d>& homog_i, const std::vector<point3d>& homog_j,
                         double thresh, double& score, std::vector<bool>& outliers) {
    const size_t n = homog_i.size();
    if (outliers.size() < n) outliers.resize(n);
    score = 0.0;
    int n_inliers = 0;
    for (size_t k = 0; k < n; k++) {
        const double resid = epipolar_residual(F, homog_i[k], homog_j[k]);
        // Written so that a NaN residual counts as an outlier.
        if (thresh > resid) {
            outliers[k] = false;
            score += resid;
            n_inliers++;
        } else {
            outliers[k] = true;
        }
    }
    if (n_inliers > 0)
        score /= n_inliers;
    else
        score = std::numeric_limits<double>::max();
    return n_inliers;
}

}  // namespace sfm_detail

void matrix_product_complex(int Am, int An, int Bm, int Bn, const complex<double>* A, const complex<double>* B,
                            complex<double>* R) {
    if (Bm != An) {
        std::cerr << "[ERROR] matrix_product_complex(): The number of columns of A and the number of rows of B must be "
                     "equal"
                  << std::endl;
        return;
    }
    for (int i = 0; i < Am; i++) {
        for (int j = 0; j < Bn; j++) {
            R[i * Bn + j] = complex<double>(0.0, 0.0);
            for (int k = 0; k < An; k++) R[i * Bn + j] += A[i * An + k] * B[k * Bn + j];
        }
    }
}

bool estimate_essentials_nister(const std::vector<point3d>& q1, const std::vector<point3d>& q2,
                                std::vector<matrix3x3<double>>& Es) {
    if (q1.size() != 5 || q2.size() != q1.size()) {
        std::cerr << "[ERROR] estimate_essentials_nister(): Exactly 5 matches are needed." << std::endl;
        return false;
    }

    // Design matrix: row k is q2[k]^T E q1[k] = 0 in the row-order 9-vector of E.
    double Q[45];
    for (int k = 0; k < 5; k++) {
        const double a[3] = {q1[k].x, q1[k].y, q1[k].z};
        const double b[3] = {q2[k].x, q2[k].y, q2[k].z};
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) Q[9 * k + 3 * r + c] = b[r] * a[c];
    }

    double S[5];
    double VT[81];
    if (!dgesvd_driver_vt(5, 9, Q, S, VT)) {
        std::cerr << "[ERROR] estimate_relative_pose_nister(): Cannot compute SVD" << std::endl;
        return false;
    }

    // The last four right singular vectors span the null space.
    double V[81];
    matrix_transpose(9, 9, VT, V);
    double EE[36];
    for (int k = 0; k < 4; k++)
        for (int m = 0; m < 9; m++) EE[9 * k + m] = V[9 * m + (5 + k)];

    double At[200];
    calibrated_fivepoint_helper(At, EE);
    double A[200];
    for (int r = 0; r < 10; r++)
        for (int c = 0; c < 20; c++) A[20 * r + c] = At[r + 10 * c];

    double AL[100];
    double AR[100];
    for (int r = 0; r < 10; r++) {
        for (int c = 0; c < 10; c++) {
            AL[10 * r + c] = A[20 * r + c];
            AR[10 * r + c] = A[20 * r + 10 + c];
        }
    }

    // X = AL^-1 AR; a singular AL is reported by the solve and not acted on.
    double X[100];
    sfm_detail::solve_shared_factorisation(AL, AR, X);

    // Action matrix of multiplication by x on (x^2, xy, y^2, xz, yz, z^2, x, y, z, 1).
    double M[100] = {0.0};
    static const int eliminated_rows[6] = {0, 1, 2, 4, 5, 7};
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 10; j++) M[10 * i + j] = -X[10 * eliminated_rows[i] + j];
    M[10 * 6 + 0] = 1.0;
    M[10 * 7 + 1] = 1.0;
    M[10 * 8 + 3] = 1.0;
    M[10 * 9 + 6] = 1.0;

    // dgeev_ reads column by column.
    for (int i = 0; i < 10; i++)
        for (int j = i + 1; j < 10; j++) std::swap(M[10 * i + j], M[10 * j + i]);

    const char jobvl = 'N';
    const char jobvr = 'V';
    const int n = 10;
    const int lda = 10;
    const int ldvl = 1;
    const int ldvr = 10;
    double wr[10];
    double wi[10];
    double vl_unused = 0.0;
    double VR[100];
    int info = 0;

    int lwork = -1;
    double work_query = 0.0;
    dgeev_(&jobvl, &jobvr, &n, M, &lda, wr, wi, &vl_unused, &ldvl, VR, &ldvr, &work_query, &lwork, &info);
    if (info == 0) {
        lwork = static_cast<int>(work_query);
        double stack_work[kDgeevStackWork];
        std::vector<double> heap_work;
        double* work = stack_work;
        if (lwork > kDgeevStackWork) {
            heap_work.resize(lwork);
            work = heap_work.data();
        }
        dgeev_(&jobvl, &jobvr, &n, M, &lda, wr, wi, &vl_unused, &ldvl, VR, &ldvr, work, &lwork, &info);
    }
    if (info < 0) {
        std::cerr << "[ERROR] dgeev_(): Argument " << -info << " was invalid" << std::endl;
        return false;
    }
    if (info > 0) {
        std::cerr << "[ERROR] dgeev_(): Not all eigenvalues have converged" << std::endl;
        return false;
    }

    // Column-major VR: component i of eigenvector j is VR[i + 10 * j].
    complex<double> evecs[100];  // evecs[10 * j + i]: component i of vector j
    for (int j = 0; j < 10; j++) {
        // LAPACK never ends on a lone complex eigenvalue; read one as real rather than past VR.
        if (wi[j] == 0.0 || j + 1 == 10) {
            for (int i = 0; i < 10; i++) evecs[10 * j + i] = complex<double>(VR[i + 10 * j], 0.0);
        } else {
            for (int i = 0; i < 10; i++) {
                evecs[10 * j + i] = complex<double>(VR[i + 10 * j], VR[i + 10 * (j + 1)]);
                evecs[10 * (j + 1) + i] = complex<double>(VR[i + 10 * j], -VR[i + 10 * (j + 1)]);
            }
            j++;
        }
    }

    complex<double> SOLS[40];
    for (int s = 0; s < 10; s++) {
        const complex<double>* v = &evecs[10 * s];
        SOLS[s] = v[6] / v[9];
        SOLS[10 + s] = v[7] / v[9];
        SOLS[20 + s] = v[8] / v[9];
        SOLS[30 + s] = complex<double>(1.0, 0.0);
    }

    complex<double> EEcx[36];
    for (int m = 0; m < 9; m++)
        for (int k = 0; k < 4; k++) EEcx[4 * m + k] = complex<double>(EE[9 * k + m], 0.0);

    complex<double> Evec[90];
    matrix_product_complex(9, 4, 4, 10, EEcx, SOLS, Evec);

    for (int s = 0; s < 10; s++) {
        // Plain sum of squares (no conjugate): real solutions stay real.
        complex<double> sumsq(0.0, 0.0);
        for (int m = 0; m < 9; m++) sumsq += Evec[10 * m + s] * Evec[10 * m + s];
        const complex<double> norm = std::sqrt(sumsq);
        for (int m = 0; m < 9; m++) Evec[10 * m + s] /= norm;
    }

    for (int s = 0; s < 10; s++) {
        if (Evec[s].imag() != 0.0) continue;
        double e[9];
        for (int m = 0; m < 9; m++) e[m] = Evec[10 * m + s].real();
        Es.push_back(matrix3x3<double>(e));
    }
    return true;
}

void choose(int n, int k, int* arr, ostrel::random_source& rng) {
    if (k > n) {
        std::cerr << "[ERROR] choose(): k > n" << std::endl;
        return;
    }
    for (int i = 0; i < k; i++) {
        for (;;) {
            const int idx = rng.next() % n;
            bool taken = false;
            for (int j = 0; j < i; j++) {
                if (arr[j] == idx) {
                    taken = true;
                    break;
                }
            }
            if (!taken) {
                arr[i] = idx;
                break;
            }
        }
    }
}

namespace {

// Residuals of n correspondences into resid. The SSE2 path runs two
// correspondences per instruction with the same IEEE operations in the same
// order as epipolar_residual (no FMA), so every value is bit for bit the same;
// the compiler does not vectorise the scalar loop itself because std::sqrt
// may set errno.
void epipolar_residuals(const double* F, const point3d* l, const point3d* r, size_t n, double* resid) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d f0 = _mm_set1_pd(F[0]), f1 = _mm_set1_pd(F[1]), f2 = _mm_set1_pd(F[2]);
    const __m128d f3 = _mm_set1_pd(F[3]), f4 = _mm_set1_pd(F[4]), f5 = _mm_set1_pd(F[5]);
    const __m128d f6 = _mm_set1_pd(F[6]), f7 = _mm_set1_pd(F[7]), f8 = _mm_set1_pd(F[8]);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    for (; k + 2 <= n; k += 2) {
        const __m128d lx = _mm_set_pd(l[k + 1].x, l[k].x), ly = _mm_set_pd(l[k + 1].y, l[k].y),
                      lz = _mm_set_pd(l[k + 1].z, l[k].z);
        const __m128d rx = _mm_set_pd(r[k + 1].x, r[k].x), ry = _mm_set_pd(r[k + 1].y, r[k].y),
                      rz = _mm_set_pd(r[k + 1].z, r[k].z);
        const __m128d Fl0 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f0, lx), _mm_mul_pd(f1, ly)), _mm_mul_pd(f2, lz));
        const __m128d Fl1 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f3, lx), _mm_mul_pd(f4, ly)), _mm_mul_pd(f5, lz));
        const __m128d Fl2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f6, lx), _mm_mul_pd(f7, ly)), _mm_mul_pd(f8, lz));
        const __m128d Fr0 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f0, rx), _mm_mul_pd(f3, ry)), _mm_mul_pd(f6, rz));
        const __m128d Fr1 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f1, rx), _mm_mul_pd(f4, ry)), _mm_mul_pd(f7, rz));
        const __m128d Fr2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f2, rx), _mm_mul_pd(f5, ry)), _mm_mul_pd(f8, rz));
        const __m128d rFl = _mm_add_pd(_mm_add_pd(_mm_mul_pd(rx, Fl0), _mm_mul_pd(ry, Fl1)), _mm_mul_pd(rz, Fl2));
        const __m128d lFr = _mm_add_pd(_mm_add_pd(_mm_mul_pd(lx, Fr0), _mm_mul_pd(ly, Fr1)), _mm_mul_pd(lz, Fr2));
        const __m128d d1 = _mm_div_pd(_mm_and_pd(_mm_mul_pd(half, rFl), abs_mask),
                                      _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(Fl0, Fl0), _mm_mul_pd(Fl1, Fl1))));
        const __m128d d2 = _mm_div_pd(_mm_and_pd(_mm_mul_pd(half, lFr), abs_mask),
                                      _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(Fr0, Fr0), _mm_mul_pd(Fr1, Fr1))));
        _mm_storeu_pd(resid + k, _mm_add_pd(d1, d2));
    }
#endif
    for (; k < n; k++) resid[k] = epipolar_residual(F, l[k], r[k]);
}

}  // namespace

int evaluate_fundamental(const double* F, const std::vector<point3d>& homog_i, const std::vector<point3d>& homog_j,
                         double thresh, double& score, std::vector<bool>& outliers) {
    const size_t n = homog_i.size();
    if (outliers.size() < n) outliers.resize(n);
    score = 0.0;
    int n_inliers = 0;
    // Residuals a block at a time, then the threshold test and the score in
    // correspondence order, so the sum is that of the plain loop.
    constexpr size_t block = 256;
    double resid[block];
    for (size_t start = 0; start < n; start += block) {
        const size_t len = std::min(block, n - start);
        epipolar_residuals(F, homog_i.data() + start, homog_j.data() + start, len, resid);
        for (size_t k = 0; k < len; k++) {
            // Written so that a NaN residual counts as an outlier. Branch-free:
            // an inlier's residual is finite and non-negative, and adding +0.0
            // for an outlier leaves the non-negative sum unchanged.
            const bool inlier = thresh > resid[k];
            outliers[start + k] = !inlier;
            score += inlier ? resid[k] : 0.0;
            n_inliers += inlier;
        }
    }
    if (n_inliers > 0)
        score /= n_inliers;
    else
        score = std::numeric_limits<double>::max();
    return n_inliers;
}

int estimate_essential_nister_ransac(double* K1, double* K2, const std::vector<feature>& feats_i,
                                     const std::vector<feature>& feats_j, double* E_out, double max_epiline_dist,
                                     int ransac_rounds, std::vector<bool>& outliers, double inlier_ratio,
                                     ostrel::random_source& rng) {
    const int n_matches = static_cast<int>(feats_i.size());
    // Checked before the count is formed, so that no ratio (a NaN included)
    // reaches the conversion to int.
    if (!(inlier_ratio > 0 && inlier_ratio <= 1)) {
        std::cerr << "[ERROR] estimate_essential_nister_ransac(): Inlier ratio must be in (0,1]" << std::endl;
        return 0;
    }
    const int min_inliers = static_cast<int>(std::ceil(n_matches * inlier_ratio));
    if (feats_j.size() != feats_i.size()) {
        std::cerr << "[ERROR] estimate_essential_nister_ransac(): feats_i and feats_j must have the same length"
                  << std::endl;
        return 0;
    }

    double K1_inv[9];
    double K2_inv[9];
    matrix_invert(3, K1, K1_inv);
    matrix_invert(3, K2, K2_inv);
    const double fx1 = K1[0], cx1 = K1[2], fy1 = K1[4], cy1 = K1[5];
    const double fx2 = K2[0], cx2 = K2[2], fy2 = K2[4], cy2 = K2[5];

    std::vector<point3d> retin_i(n_matches), retin_j(n_matches), norm_i(n_matches), norm_j(n_matches);
    for (int k = 0; k < n_matches; k++) {
        const feature& fi = feats_i[k];
        const feature& fj = feats_j[k];
        retin_i[k] = point3d(fi.x, fi.y, 1.0);
        retin_j[k] = point3d(fj.x, fj.y, 1.0);
        norm_i[k] = point3d((fi.x - cx1) / fx1, (fi.y - cy1) / fy1, 1.0);
        norm_j[k] = point3d((fj.x - cx2) / fx2, (fj.y - cy2) / fy2, 1.0);
    }

    if (outliers.size() < static_cast<size_t>(n_matches)) outliers.resize(n_matches);
    best_essential best(min_inliers - 1, n_matches);

    int indices[5];
    std::vector<point3d> q1(5), q2(5);
    std::vector<matrix3x3<double>> Es;
    for (int round = 0; round < ransac_rounds; round++) {
        if (n_matches < 5) {
            // No sample can be drawn; choose() says so once and no round can succeed.
            choose(n_matches, 5, indices, rng);
            break;
        }
        choose(n_matches, 5, indices, rng);
        for (int m = 0; m < 5; m++) {
            q1[m] = norm_i[indices[m]];
            q2[m] = norm_j[indices[m]];
        }
        // A failed solve leaves Es empty; so does a sample without a real solution.
        Es.clear();
        if (estimate_essentials_nister(q1, q2, Es))
            best.consider(Es, K1_inv, K2_inv, retin_i, retin_j, max_epiline_dist, outliers);
    }

    outliers = best.outliers;
    if (!best.found) return 0;
    for (int m = 0; m < 9; m++) E_out[m] = best.E[m];
    return best.n_inliers;
}

void best_essential::consider(const std::vector<matrix3x3<double>>& Es, double* K1_inv, double* K2_inv,
                              const std::vector<point3d>& retin_i, const std::vector<point3d>& retin_j, double thresh,
                              std::vector<bool>& flags) {
    for (const matrix3x3<double>& Em : Es) {
        double hyp_E[9];
        for (int m = 0; m < 9; m++) hyp_E[m] = Em.data()[m];
        double F[9];
        fundamental_from_essential(K1_inv, K2_inv, hyp_E, F);
        double hyp_score = 0.0;
        const int hyp_inliers = evaluate_fundamental(F, retin_i, retin_j, thresh, hyp_score, flags);
        if (hyp_inliers > n_inliers || (hyp_inliers == n_inliers && hyp_score < score)) {
            n_inliers = hyp_inliers;
            score = hyp_score;
            outliers = flags;
            for (int m = 0; m < 9; m++) E[m] = hyp_E[m];
            found = true;
        }
    }
}

void build_essential_matrix(const matrix3x3<double>& R, const point3d& t, matrix3x3<double>& E) {
    const double tx[9] = {0.0, -t.z, t.y, t.z, 0.0, -t.x, -t.y, t.x, 0.0};
    const matrix3x3<double> T(tx);
    ostrel::mult_matrix_inplace(T, R, E);
}

void build_fundamental_matrix(const matrix3x3<double>& K1, const matrix3x3<double>& K2, const matrix3x3<double>& R,
                              const point3d& t, double* F) {
    matrix3x3<double> E;
    build_essential_matrix(R, t, E);
    double e[9];
    for (int m = 0; m < 9; m++) e[m] = E.data()[m];
    build_fundamental_matrix(K1, K2, e, F);
}

void build_fundamental_matrix(const matrix3x3<double>& K1, const matrix3x3<double>& K2, double* E, double* F) {
    // Note the order: K1^-T E K2^-1, the reverse of the sampling loop's K2^-T E K1^-1.
    double K1_inv[9];
    double K2_inv[9];
    for (int m = 0; m < 9; m++) {
        K1_inv[m] = K1.data()[m];
        K2_inv[m] = K2.data()[m];
    }
    matrix_invert_inplace(3, K1_inv);
    matrix_invert_inplace(3, K2_inv);
    double KtE[9];
    matrix_transpose_product(3, 3, 3, 3, K1_inv, E, KtE);
    matrix_product33(KtE, K2_inv, F);
}
