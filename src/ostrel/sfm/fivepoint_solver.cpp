// The five-point solver: every real essential matrix consistent with five
// calibrated correspondences. The five epipolar equations leave a
// four-dimensional null space E = x E0 + y E1 + z E2 + E3; the cubic
// essential-matrix conditions on it, with the cubic monomials eliminated,
// give a 10 x 10 action matrix for multiplication by x whose eigenvectors
// carry the solutions.
#include <algorithm>
#include <complex>
#include <ostream>
#include <vector>

#include "ostrel/sfm/lapack.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"
#include "ostrel/sfm/sfm_internal.h"

using std::complex;

namespace {

// Work array for dgeev_. For an order-10 problem the optimum the routine asks
// for is a few hundred doubles; that fits here, so the solver does not touch
// the heap. A larger request (another LAPACK build) still gets its own buffer.
constexpr int kDgeevStackWork = 2048;

}  // namespace

namespace sfm_detail {

void solve_shared_factorisation(double* AL, double* AR, double* X, ostrel::message_sink& sink) {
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
        for (int s = 0; s < n; s++) ostrel::print_formatted(sink.out(), "Error [%d] in call to dgesv\n", info);
    }
    matrix_transpose(n, n, B, X);
}

void solve_separately(double* AL, double* AR, double* X, ostrel::message_sink& sink) {
    double b[10];
    double x[10];
    for (int s = 0; s < 10; s++) {
        for (int i = 0; i < 10; i++) b[i] = AR[10 * i + s];
        dgesv_driver(10, AL, b, x, sink);
        for (int i = 0; i < 10; i++) X[10 * i + s] = x[i];
    }
}

}  // namespace sfm_detail

void matrix_product_complex(int Am, int An, int Bm, int Bn, const complex<double>* A, const complex<double>* B,
                            complex<double>* R, ostrel::message_sink& sink) {
    if (Bm != An) {
        sink.err() << "[ERROR] matrix_product_complex(): The number of columns of A and the number of rows of B must "
                      "be equal"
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

// Row k of the 5 x 9 design matrix Q is q2[k]^T E q1[k] = 0 in the row-order
// 9-vector of E.
static void epipolar_design_matrix(const std::vector<point3d>& q1, const std::vector<point3d>& q2, double* Q) {
    for (int k = 0; k < 5; k++) {
        const double a[3] = {q1[k].x, q1[k].y, q1[k].z};
        const double b[3] = {q2[k].x, q2[k].y, q2[k].z};
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) Q[9 * k + 3 * r + c] = b[r] * a[c];
    }
}

// EE (4 x 9): the basis E0 ... E3 of the null space of Q, its last four right
// singular vectors. False when the decomposition fails.
static bool null_space_basis(double* Q, double* EE, ostrel::message_sink& sink) {
    double S[5];
    double VT[81];
    if (!dgesvd_driver_vt(5, 9, Q, S, VT, sink)) {
        sink.err() << "[ERROR] estimate_relative_pose_nister(): Cannot compute SVD" << std::endl;
        return false;
    }
    double V[81];
    matrix_transpose(9, 9, VT, V);
    for (int k = 0; k < 4; k++)
        for (int m = 0; m < 9; m++) EE[9 * k + m] = V[9 * m + (5 + k)];
    return true;
}

// The ten cubic constraints over the basis, split into AL (the cubic monomials
// in x, y, z) and AR (those with w, set to 1), and eliminated: X = AL^-1 AR.
// A singular AL is reported by the solve and not acted on.
static void eliminate_cubic_monomials(const double* EE, double* X, ostrel::message_sink& sink) {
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
    sfm_detail::solve_shared_factorisation(AL, AR, X, sink);
}

// M, the action matrix of multiplication by x on (x^2, xy, y^2, xz, yz, z^2,
// x, y, z, 1), column-major as dgeev_ reads it.
static void action_matrix(const double* X, double* M) {
    static const int eliminated_rows[6] = {0, 1, 2, 4, 5, 7};
    std::fill(M, M + 100, 0.0);
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 10; j++) M[10 * i + j] = -X[10 * eliminated_rows[i] + j];
    M[10 * 6 + 0] = 1.0;
    M[10 * 7 + 1] = 1.0;
    M[10 * 8 + 3] = 1.0;
    M[10 * 9 + 6] = 1.0;

    for (int i = 0; i < 10; i++)
        for (int j = i + 1; j < 10; j++) std::swap(M[10 * i + j], M[10 * j + i]);
}

// The ten right eigenvectors of M (overwritten), evecs[10 * j + i] being
// component i of vector j, in the order of the eigenvalues; a complex pair
// gives the vector and then its conjugate. False when dgeev_ fails.
static bool action_matrix_eigenvectors(double* M, complex<double>* evecs, ostrel::message_sink& sink) {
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
        sink.err() << "[ERROR] dgeev_(): Argument " << -info << " was invalid" << std::endl;
        return false;
    }
    if (info > 0) {
        sink.err() << "[ERROR] dgeev_(): Not all eigenvalues have converged" << std::endl;
        return false;
    }

    // Column-major VR: component i of eigenvector j is VR[i + 10 * j].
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
    return true;
}

// The essential matrices of the eigenvectors: (x, y, z) = (v6, v7, v8) / v9,
// E = x E0 + y E1 + z E2 + E3, scaled to unit norm. The real ones are
// appended to Es.
static void append_real_essentials(const complex<double>* evecs, const double* EE,
                                   std::vector<matrix3x3<double>>& Es, ostrel::message_sink& sink) {
    // Row 0 the x values, row 1 the y values, row 2 the z values, row 3 ones.
    complex<double> SOLS[40];
    for (int s = 0; s < 10; s++) {
        const complex<double>* v = &evecs[10 * s];
        SOLS[s] = v[6] / v[9];
        SOLS[10 + s] = v[7] / v[9];
        SOLS[20 + s] = v[8] / v[9];
        SOLS[30 + s] = complex<double>(1.0, 0.0);
    }

    // Column k is basis vector k.
    complex<double> EEcx[36];
    for (int m = 0; m < 9; m++)
        for (int k = 0; k < 4; k++) EEcx[4 * m + k] = complex<double>(EE[9 * k + m], 0.0);

    complex<double> Evec[90];
    matrix_product_complex(9, 4, 4, 10, EEcx, SOLS, Evec, sink);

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
}

bool estimate_essentials_nister(const std::vector<point3d>& q1, const std::vector<point3d>& q2,
                                std::vector<matrix3x3<double>>& Es, ostrel::message_sink& sink) {
    if (q1.size() != 5 || q2.size() != q1.size()) {
        sink.err() << "[ERROR] estimate_essentials_nister(): Exactly 5 matches are needed." << std::endl;
        return false;
    }

    double Q[45];
    epipolar_design_matrix(q1, q2, Q);
    double EE[36];
    if (!null_space_basis(Q, EE, sink)) return false;

    double X[100];
    eliminate_cubic_monomials(EE, X, sink);
    double M[100];
    action_matrix(X, M);

    complex<double> evecs[100];
    if (!action_matrix_eigenvectors(M, evecs, sink)) return false;
    append_real_essentials(evecs, EE, Es, sink);
    return true;
}
