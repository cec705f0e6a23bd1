// Further dense-matrix operations: element-wise and fixed-size products, LAPACK
// drivers for least squares, LU, Cholesky, QR and RQ, and matrix text files.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "ostrel/sfm/lapack.h"
#include "ostrel/sfm/matrix.h"

namespace {

// Row-major m x n into column-major (leading dimension m).
void to_column_major(int m, int n, const double* A, double* C) {
    // Element (i, j) moves from i * n + j to j * m + i, so in a 2 x 3 matrix element (0, 1) goes
    // from A[1] to C[2]. The copy is out of place, so A and C must not overlap.
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) C[j * m + i] = A[i * n + j];
}

// Column-major m x n (leading dimension m) into row-major.
void from_column_major(int m, int n, const double* C, double* A) {
    // The inverse of to_column_major for the same m and n: in a 2 x 3 matrix C[2] goes back to
    // A[1].
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) A[i * n + j] = C[j * m + i];
}

// Householder reflector I - tau * v * v^T of order n.
void reflector(int n, const double* v, double tau, double* H) {
    // The result is symmetric, so it reads the same in row-major and column-major order. A tau of
    // 0 gives the identity.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) H[i * n + j] = (i == j ? 1.0 : 0.0) - tau * v[i] * v[j];
}

// Q <- Q * H for n x n matrices, through a temporary.
void multiply_right(int n, double* Q, const double* H, double* tmp, ostrel::message_sink& sink) {
    // The product needs its own buffer of n * n doubles, because writing straight into Q would
    // destroy entries that the rest of the same row still has to read.
    matrix_product(n, n, n, n, Q, H, tmp, sink);
    std::copy(tmp, tmp + n * n, Q);
}

}  // namespace

void matrix_ident(int n, double* A) {
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) A[i * n + j] = (i == j) ? 1.0 : 0.0;
}

void matrix_zeroes(int m, int n, double* A) {
    for (int i = 0; i < m * n; i++) A[i] = 0.0;
}

// R has Am * Bm rows and An * Bn columns, and block (i, j) of it is B scaled by A(i, j). With two
// 2 x 2 inputs, A(1, 0) * B(0, 1) lands in row 2, column 1, which is R[9]. R must not overlap A or
// B.
void matrix_kronecker_product(int Am, int An, int Bm, int Bn, double* A, double* B, double* R) {
    const int Rn = An * Bn;
    for (int i = 0; i < Am; i++)
        for (int j = 0; j < An; j++) {
            const double a = A[i * An + j];
            for (int h = 0; h < Bm; h++)
                for (int k = 0; k < Bn; k++) R[(i * Bm + h) * Rn + j * Bn + k] = a * B[h * Bn + k];
        }
}

// The row count of B is ignored: the inner loop takes it to be An, so the caller has to pass
// matching shapes. R is cleared and summed in place and therefore must be separate from both
// inputs.
void matrix_product_old(int Am, int An, int /*Bm*/, int Bn, double* A, double* B, double* R) {
    for (int i = 0; i < Am; i++)
        for (int j = 0; j < Bn; j++) {
            double* r = &R[i * Bn + j];
            *r = 0.0;
            for (int k = 0; k < An; k++) *r += A[i * An + k] * B[k * Bn + j];
        }
}

// Multiplies by A pow times, starting from the identity, so a pow of 0 or less yields the
// identity. The cost grows linearly with pow.
void matrix_power(int n, double* A, int pow, double* R) {
    std::vector<double> cur(static_cast<size_t>(std::max(n, 0)) * std::max(n, 0));
    std::vector<double> next(cur.size());
    matrix_ident(n, cur.data());
    for (int p = 0; p < pow; p++) {
        matrix_product(n, n, n, n, cur.data(), A, next.data());
        // Swapping hands the new product to the next pass without copying. It also means the
        // result is in cur after the last pass, whether pow is odd or even.
        cur.swap(next);
    }
    // R is written last, so it may alias A.
    std::copy(cur.begin(), cur.end(), R);
}

// Each element depends only on the same index of A and B, so R may be either operand;
// axis_angle_to_matrix adds into its own R this way. On mismatched dimensions R is left untouched.
void matrix_sum(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                ostrel::message_sink& sink) {
    if (Am != Bm || An != Bn) {
        ostrel::print_formatted(sink.out(), "[matrix_sum] Error: mismatched dimensions\n");
        return;
    }
    for (int i = 0; i < Am * An; i++) R[i] = A[i] + B[i];
}

// Subtracts B from A element by element, so as in matrix_sum R may be one of the operands, and a
// mismatch leaves it unchanged.
void matrix_diff(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                 ostrel::message_sink& sink) {
    if (Am != Bm || An != Bn) {
        ostrel::print_formatted(sink.out(), "[matrix_diff] Error: mismatched dimensions\n");
        return;
    }
    for (int i = 0; i < Am * An; i++) R[i] = A[i] - B[i];
}

// Results go straight into R while A and B are still being read, so R must not be either input:
// R[0] is stored before A[0] is needed again for R[1].
void matrix_product44(double* A, double* B, double* R) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            R[i * 4 + j] = A[i * 4 + 0] * B[0 * 4 + j] + A[i * 4 + 1] * B[1 * 4 + j] + A[i * 4 + 2] * B[2 * 4 + j] +
                           A[i * 4 + 3] * B[3 * 4 + j];
}

void matrix_product121(double* A, double* b, double* r) { r[0] = A[0] * b[0] + A[1] * b[1]; }

void matrix_product131(double* A, double* b, double* r) { r[0] = A[0] * b[0] + A[1] * b[1] + A[2] * b[2]; }

// Here r must not be b, since all three entries of b are read again for each row after r[0] has
// been stored.
void matrix_product331(double* A, double* b, double* r) {
    for (int i = 0; i < 3; i++) r[i] = A[i * 3 + 0] * b[0] + A[i * 3 + 1] * b[1] + A[i * 3 + 2] * b[2];
}

// Multiplies a 3 x 4 matrix by a 4-vector and yields three values. With b[3] equal to 1 the fourth
// column is added unscaled, as a translation would be.
void matrix_product341(double* A, double* b, double* r) {
    for (int i = 0; i < 3; i++)
        r[i] = A[i * 4 + 0] * b[0] + A[i * 4 + 1] * b[1] + A[i * 4 + 2] * b[2] + A[i * 4 + 3] * b[3];
}

void matrix_product441(double* A, double* b, double* r) {
    for (int i = 0; i < 4; i++)
        r[i] = A[i * 4 + 0] * b[0] + A[i * 4 + 1] * b[1] + A[i * 4 + 2] * b[2] + A[i * 4 + 3] * b[3];
}

void matrix_transpose_product_old(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                                  ostrel::message_sink& sink) {
    matrix_transpose_product(Am, An, Bm, Bn, A, B, R, sink);
}

// Computes A * B^T without forming the transpose: entry (i, j) is the dot product of row i of A
// and row j of B. That is why the column counts have to agree and why R is Am x Bm.
void matrix_transpose_product2(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                               ostrel::message_sink& sink) {
    if (An != Bn) {
        ostrel::print_formatted(sink.out(),
                                "Error: the number of columns of A and the number of columns of B must be equal\n");
        return;
    }
    for (int i = 0; i < Am; i++)
        for (int j = 0; j < Bm; j++) {
            double* r = &R[i * Bm + j];
            *r = 0.0;
            for (int k = 0; k < An; k++) *r += A[i * An + k] * B[j * Bn + k];
        }
}

void matrix_transpose_product2_old(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                                   ostrel::message_sink& sink) {
    matrix_transpose_product2(Am, An, Bm, Bn, A, B, R, sink);
}

// Evaluates the quadratic form x^T * A * x by forming A * x first. For A = diag(2, 3) and x = (1,
// 2), Ax is (2, 6) and the result is 1 * 2 + 2 * 6 = 14.
double matrix_double_product(int n, double* A, double* x) {
    std::vector<double> Ax(std::max(n, 0));
    matrix_product(n, n, n, 1, A, x, Ax.data());
    double r = 0.0;
    for (int i = 0; i < n; i++) r += x[i] * Ax[i];
    return r;
}

// Solves the least-squares problem through an SVD, one solution per column of b. The m >= n
// requirement lets bcm, with only m rows, hold the n unknowns that LAPACK writes over the
// right-hand sides. A refused call leaves x unchanged.
void dgelss_driver(double* A, double* b, double* x, int m, int n, int nrhs, ostrel::message_sink& sink) {
    if (m < n) {
        ostrel::print_formatted(sink.out(), "Error: driver now only works when m >= n\n");
        return;
    }
    // The routine overwrites both the matrix and the right-hand sides, so working on these copies
    // keeps the caller's A and b intact.
    std::vector<double> Acm(static_cast<size_t>(m) * n), bcm(static_cast<size_t>(m) * nrhs), s(n);
    to_column_major(m, n, A, Acm.data());
    to_column_major(m, nrhs, b, bcm.data());
    const int mn = std::min(m, n);
    // The bracket is the minimum workspace LAPACK documents for dgelss, and the factor 16 leaves
    // room for blocked code. For m = 10, n = 4, nrhs = 1 it is 16 * (12 + 10) = 352 doubles.
    const int lwork = 16 * (3 * mn + std::max(std::max(2 * mn, std::max(m, n)), nrhs));
    std::vector<double> work(std::max(lwork, 1));
    // A negative rcond tells dgelss to use machine precision when deciding which singular values
    // count as zero.
    const double rcond = -1.0;
    const int lda = std::max(m, 1), ldb = std::max(m, 1);
    int rank = 0, info = 0;
    dgelss_(&m, &n, &nrhs, Acm.data(), &lda, bcm.data(), &ldb, s.data(), &rcond, &rank, work.data(), &lwork, &info);
    // Only the first n rows of each column hold the solution. With m = 5 and nrhs = 2, unknown 1
    // of the second right-hand side is read from bcm[6] and stored in x[3].
    for (int i = 0; i < n; i++)
        for (int j = 0; j < nrhs; j++) x[i * nrhs + j] = bcm[j * m + i];
}

// Same layout and m >= n rule as dgelss_driver, but the solve rests on a QR factorisation with
// column pivoting instead of an SVD.
void dgelsy_driver(double* A, double* b, double* x, int m, int n, int nrhs, ostrel::message_sink& sink) {
    if (m < n) {
        ostrel::print_formatted(sink.out(), "Error: driver now only works when m >= n\n");
        return;
    }
    std::vector<double> Acm(static_cast<size_t>(m) * n), bcm(static_cast<size_t>(m) * nrhs);
    to_column_major(m, n, A, Acm.data());
    to_column_major(m, nrhs, b, bcm.data());
    // Zero entries leave the columns free to be pivoted. LAPACK undoes the permutation in the
    // solution itself, so jpvt need not be read afterwards.
    std::vector<int> jpvt(n, 0);
    const double rcond = -1.0;
    const int lda = std::max(m, 1), ldb = std::max(m, 1);
    int rank = 0, info = 0;
    // With lwork at -1 the first call only stores the preferred workspace size in query. Acm and
    // bcm are not changed by it, so the second call can solve with the same buffers.
    int lwork = -1;
    double query = 0.0;
    dgelsy_(&m, &n, &nrhs, Acm.data(), &lda, bcm.data(), &ldb, jpvt.data(), &rcond, &rank, &query, &lwork, &info);
    if (info == 0) {
        lwork = std::max(1, static_cast<int>(query));
        std::vector<double> work(lwork);
        dgelsy_(&m, &n, &nrhs, Acm.data(), &lda, bcm.data(), &ldb, jpvt.data(), &rcond, &rank, work.data(), &lwork,
                &info);
    }
    if (info != 0) ostrel::print_formatted(sink.out(), "Error [%d] in call to dgelsy\n", info);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < nrhs; j++) x[i * nrhs + j] = bcm[j * m + i];
}

// A is already column-major and is factored in place; b and x are row-major as
// in dgelsy_driver, so several right-hand sides work the same way.
void dgelsy_driver_transpose(double* A, double* b, double* x, int m, int n, int nrhs, ostrel::message_sink& sink) {
    if (m < n) {
        ostrel::print_formatted(sink.out(), "Error: driver now only works when m >= n\n");
        return;
    }
    // Only b needs converting. The caller's A goes to LAPACK directly, which saves a copy but
    // means its contents are gone after the call.
    std::vector<double> bcm(static_cast<size_t>(m) * nrhs);
    to_column_major(m, nrhs, b, bcm.data());
    std::vector<int> jpvt(n, 0);
    const double rcond = -1.0;
    const int lda = std::max(m, 1), ldb = std::max(m, 1);
    int rank = 0, info = 0;
    int lwork = -1;
    double query = 0.0;
    dgelsy_(&m, &n, &nrhs, A, &lda, bcm.data(), &ldb, jpvt.data(), &rcond, &rank, &query, &lwork, &info);
    if (info == 0) {
        lwork = std::max(1, static_cast<int>(query));
        std::vector<double> work(lwork);
        dgelsy_(&m, &n, &nrhs, A, &lda, bcm.data(), &ldb, jpvt.data(), &rcond, &rank, work.data(), &lwork, &info);
    }
    if (info != 0) ostrel::print_formatted(sink.out(), "Error in call to dgelsy\n");
    for (int i = 0; i < n; i++)
        for (int j = 0; j < nrhs; j++) x[i * nrhs + j] = bcm[j * m + i];
}

// Leaves A intact and stores the factors in LU in column-major order: U on and above the diagonal,
// the multipliers of L below it, its unit diagonal implied. ipiv needs n entries and holds 1-based
// row swaps. Pass both unchanged to matrix_solve_lu. A positive error code means U has an exact
// zero on its diagonal.
void matrix_lu(int n, double* A, double* LU, int* ipiv, ostrel::message_sink& sink) {
    to_column_major(n, n, A, LU);
    const int lda = std::max(n, 1);
    int info = 0;
    dgetrf_(&n, &n, LU, &lda, ipiv, &info);
    if (info != 0) ostrel::print_formatted(sink.out(), "[matrix_lu] dgetrf_ exited with error code %d\n", info);
}

// LAPACK reads the copied array as column-major, so a row-major A is factored as its transpose. A
// later matrix_solve_lu then solves A^T * x = b in row-major terms, which differs from matrix_lu
// unless A is symmetric.
void matrix_lu_no_transpose(int n, double* A, double* LU, int* ipiv, ostrel::message_sink& sink) {
    std::copy(A, A + std::max(n, 0) * std::max(n, 0), LU);
    const int lda = std::max(n, 1);
    int info = 0;
    dgetrf_(&n, &n, LU, &lda, ipiv, &info);
    if (info != 0)
        ostrel::print_formatted(sink.out(), "[matrix_lu_no_transpose] dgetrf_ exited with error code %d\n", info);
}

void matrix_solve_lu(int n, double* LU, int* ipiv, double* b, double* x, ostrel::message_sink& sink) {
    // The solve overwrites its right-hand side, so this copy preserves b and also allows x and b
    // to be the same array.
    std::vector<double> rhs(b, b + std::max(n, 0));
    const char trans = 'N';
    const int nrhs = 1, ld = std::max(n, 1);
    int info = 0;
    dgetrs_(&trans, &n, &nrhs, LU, &ld, ipiv, rhs.data(), &ld, &info);
    if (info != 0) ostrel::print_formatted(sink.out(), "[matrix_solve_lu] dgetrs_ exited with error %d\n", info);
    std::copy(rhs.begin(), rhs.end(), x);
}

// Expands along the first row; diag(2, 3, 4) gives 2 * (3 * 4) = 24. A matrix and its transpose
// share a determinant, so the storage order of A makes no difference.
double matrix_determinant3(double* A) {
    return A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
           A[2] * (A[3] * A[7] - A[4] * A[6]);
}

// The Frobenius norm: a 1 x 2 matrix (3, 4) has a squared norm of 25 and a norm of 5.
double matrix_norm(int m, int n, double* A) { return std::sqrt(matrix_normsq(m, n, A)); }

double matrix_normsq(int m, int n, double* A) {
    double sum = 0.0;
    for (int i = 0; i < m * n; i++) sum += A[i] * A[i];
    return sum;
}

// Here w must differ from u and v, because w[0] is stored before u[0] and v[0] are read for the
// other two components.
void matrix_cross(const double* u, const double* v, double* w) {
    w[0] = u[1] * v[2] - u[2] * v[1];
    w[1] = u[2] * v[0] - u[0] * v[2];
    w[2] = u[0] * v[1] - u[1] * v[0];
}

// Builds the row-major antisymmetric matrix whose product with a vector w equals the cross product
// of v and w. Row 0, for instance, gives v[1] * w[2] - v[2] * w[1].
void matrix_cross_matrix(double* v, double* v_cross) {
    v_cross[0] = 0.0;
    v_cross[1] = -v[2];
    v_cross[2] = v[1];
    v_cross[3] = v[2];
    v_cross[4] = 0.0;
    v_cross[5] = -v[0];
    v_cross[6] = -v[1];
    v_cross[7] = v[0];
    v_cross[8] = 0.0;
}

void matrix_cross4(const double* u, const double* v, const double* w, double* x) {
    const double* rows[3] = {u, v, w};
    for (int k = 0; k < 4; k++) {
        double M[9];
        // The index col advances only for columns that are kept, so M is packed without a gap. For
        // k = 1, source columns 0, 2 and 3 become columns 0, 1 and 2 of M.
        for (int r = 0; r < 3; r++)
            for (int c = 0, col = 0; c < 4; c++)
                if (c != k) M[r * 3 + col++] = rows[r][c];
        x[k] = matrix_determinant3(M);
    }
}

void matrix_scale(int m, int n, double* A, double s, double* R) {
    for (int i = 0; i < m * n; i++) R[i] = s * A[i];
}

void matrix_print(int m, int n, double* A, ostrel::message_sink& sink) {
    std::ostream& out = sink.out();
    for (int i = 0; i < m; i++) {
        out << "  ";
        for (int j = 0; j < n; j++) ostrel::print_formatted(out, " %0.6e ", A[i * n + j]);
        out << "\n";
    }
}

// A file that opens but ends early, holds a token that is not a number or
// cannot be read gets the same message: the values read up to there are kept,
// the rest of the matrix stays as it was.
void matrix_read_file(int m, int n, double* matrix, const char* fname, ostrel::message_sink& sink) {
    FILE* f = fopen(fname, "r");
    if (f == NULL) {
        ostrel::print_formatted(sink.out(), "[matrix_read_file] Error reading matrix %s\n", fname);
        return;
    }
    // The cast comes before the multiplication, so the product is formed in long and not in int.
    const long count = static_cast<long>(m) * n;
    // Values are taken in row-major order and fscanf skips any white space before a number, so
    // line breaks in the file need not match the matrix rows.
    for (long i = 0; i < count; i++) {
        double value;
        if (fscanf(f, "%lf", &value) != 1) {
            ostrel::print_formatted(sink.out(), "[matrix_read_file] Error reading matrix %s\n", fname);
            break;
        }
        matrix[i] = value;
    }
    fclose(f);
}

void matrix_write_file(int m, int n, double* matrix, const char* fname, ostrel::message_sink& sink) {
    FILE* f = fopen(fname, "w");
    if (f == NULL) {
        ostrel::print_formatted(sink.out(), "[matrix_write_file] Error writing matrix to %s\n", fname);
        return;
    }
    for (int i = 0; i < m; i++) {
        // One digit before the point and sixteen after it make 17 significant digits, enough for
        // matrix_read_file to recover the same finite double.
        for (int j = 0; j < n; j++) fprintf(f, "%0.16e ", matrix[i * n + j]);
        fprintf(f, "\n");
    }
    // A full disk shows up only when the buffered text is flushed.
    const bool failed = ferror(f) != 0;
    // The error flag had to be read while the stream was still open. Calling fclose first in this
    // condition closes the file even when an earlier write has failed.
    if (fclose(f) != 0 || failed)
        ostrel::print_formatted(sink.out(), "[matrix_write_file] Error writing matrix to %s\n", fname);
}

// Factors A as U * diag(S) * VT, with U m x m, VT n x n and min(m, n) singular values in
// descending order. The return value is 1 for success and 0 for failure, the reverse of LAPACK's
// own convention, where info is 0 on success.
int dgesvd_driver(int m, int n, double* A, double* U, double* S, double* VT, ostrel::message_sink& sink) {
    const int mn = std::min(m, n), mx = std::max(m, n);
    // Ten times the minimum workspace documented for dgesvd. A 5 x 9 matrix gives 10 * max(15 + 9,
    // 25) = 250.
    int lwork = 10 * std::max(3 * mn + mx, 5 * mn);
    lwork = std::max(lwork, 1);
    std::vector<double> Acm(static_cast<size_t>(m) * n), Ucm(static_cast<size_t>(m) * m),
        VTcm(static_cast<size_t>(n) * n), work(lwork);
    to_column_major(m, n, A, Acm.data());
    // 'A' requests all of U and VT, not just the first min(m, n) singular vectors, so both buffers
    // are square. For m < n the extra rows of VT cover null-space directions.
    const char job = 'A';
    const int lda = std::max(m, 1), ldu = std::max(m, 1), ldvt = std::max(n, 1);
    int info = 0;
    dgesvd_(&job, &job, &m, &n, Acm.data(), &lda, S, Ucm.data(), &ldu, VTcm.data(), &ldvt, work.data(), &lwork,
            &info);
    if (info != 0) ostrel::print_formatted(sink.out(), "[dgesvd_driver] An error occurred\n");
    // U and VT come back column-major and need converting; S is a plain vector, so LAPACK writes
    // it to the caller directly.
    from_column_major(m, m, Ucm.data(), U);
    from_column_major(n, n, VTcm.data(), VT);
    return info == 0 ? 1 : 0;
}

// Cholesky factorisation A = U^T * U for a symmetric positive definite A. With uplo 'U' only the
// upper triangle of the matrix is read, and the work is done on a copy, so A is preserved.
void dpotrf_driver(int n, double* A, double* U) {
    std::vector<double> Acm(static_cast<size_t>(std::max(n, 0)) * std::max(n, 0));
    to_column_major(n, n, A, Acm.data());
    const char uplo = 'U';
    const int lda = std::max(n, 1);
    int info = 0;
    dpotrf_(&uplo, &n, Acm.data(), &lda, &info);
    from_column_major(n, n, Acm.data(), U);
}

namespace {

// Runs a Householder factorisation routine (dgeqrf_ or dgerqf_) on a
// column-major copy of A, leaving the factored matrix in Acm and the reflector
// scalars in tau; on an invalid argument writes message and returns false.
typedef void (*householder_routine)(const int*, const int*, double*, const int*, double*, double*, const int*,
                                    int*);

bool factor_by_reflectors(householder_routine routine, const char* message, int m, int n, double* A,
                          std::vector<double>& Acm, std::vector<double>& tau, ostrel::message_sink& sink) {
    Acm.assign(static_cast<size_t>(m) * n, 0.0);
    // At least one element is kept so that tau.data() points to real storage even for an empty
    // matrix.
    tau.assign(std::max(std::min(m, n), 1), 0.0);
    to_column_major(m, n, A, Acm.data());
    int lwork = std::max(64 * n, 1);
    std::vector<double> work(lwork);
    const int lda = std::max(m, 1);
    int info = 0;
    routine(&m, &n, Acm.data(), &lda, tau.data(), work.data(), &lwork, &info);
    // Neither routine defines a positive info value, so a negative one, for an invalid argument,
    // is the only failure to test for.
    if (info < 0) {
        ostrel::print_formatted(sink.out(), "%s\n", message);
        return false;
    }
    return true;
}

}  // namespace

// Produces A = Q * R with the full m x m Q and an m x n R. If the factorisation is rejected,
// neither output is written.
void dgeqrf_driver(int m, int n, double* A, double* Q, double* R, ostrel::message_sink& sink) {
    const int k = std::min(m, n);
    std::vector<double> Acm, tau;
    if (!factor_by_reflectors(dgeqrf_, "[dgeqrf_driver] An error occurred.", m, n, A, Acm, tau, sink)) return;
    // Below the diagonal Acm holds the tails of the reflectors, not entries of R, so those
    // positions must be written as zero.
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) R[i * n + j] = (j >= i) ? Acm[j * m + i] : 0.0;

    std::vector<double> v(m), H(static_cast<size_t>(m) * m), tmp(H.size());
    matrix_ident(m, Q);
    // LAPACK defines Q as H(1) * H(2) * ... * H(k), so starting from the identity and multiplying
    // on the right in ascending order is required; the reverse order would build the transpose.
    for (int i = 0; i < k; i++) {
        // LAPACK stores only the part of each vector below the diagonal; the zeros and the leading
        // 1 are implied. For m = 4 and i = 1, v is (0, 1, Acm[6], Acm[7]).
        for (int r = 0; r < m; r++) v[r] = (r < i) ? 0.0 : (r == i ? 1.0 : Acm[i * m + r]);
        reflector(m, v.data(), tau[i], H.data());
        multiply_right(m, Q, H.data(), tmp.data(), sink);
    }
}

// A = R * Q with R m x n (upper trapezoidal, its triangle in the last columns
// when m < n) and Q n x n orthogonal; the square case is the common one.
void dgerqf_driver(int m, int n, double* A, double* R, double* Q, ostrel::message_sink& sink) {
    const int k = std::min(m, n);
    std::vector<double> Acm, tau;
    if (!factor_by_reflectors(dgerqf_, "[dgerqf_driver] An error occurred.", m, n, A, Acm, tau, sink)) return;
    // The triangle ends in the bottom right corner, hence the offset n - m. For m = 2, n = 3 the
    // kept entries are (0, 1), (0, 2) and (1, 2).
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) R[i * n + j] = (j - i >= n - m) ? Acm[j * m + i] : 0.0;

    std::vector<double> v(n), H(static_cast<size_t>(n) * n), tmp(H.size());
    matrix_ident(n, Q);
    for (int i = 0; i < k; i++) {
        // The reflectors belong to the last k rows and columns: one is the position of the implied
        // 1 and row is where the vector is stored. For m = 2, n = 3, i = 0 they are 1 and 0.
        const int one = n - k + i, row = m - k + i;
        // The mirror image of dgeqrf_driver: the stored entries lie along a row, left of the
        // implied 1, with zeros after it. For m = 2, n = 3, i = 1, v is (Acm[1], Acm[3], 1).
        for (int c = 0; c < n; c++) v[c] = (c < one) ? Acm[c * m + row] : (c == one ? 1.0 : 0.0);
        reflector(n, v.data(), tau[i], H.data());
        multiply_right(n, Q, H.data(), tmp.data(), sink);
    }
}
