// Core dense-matrix operations and the LAPACK drivers the geometry relies on.
//
// LAPACK stores matrices column by column; a row-major m x n array read that
// way is its n x m transpose. The drivers therefore copy their input
// transposed into scratch, call the routine on the copy (the caller's input is
// never touched), report, and transpose the results back.
#include "ostrel/sfm/matrix.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "ostrel/sfm/lapack.h"

void matrix_transpose(int m, int n, double* A, double* AT) {
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) AT[j * m + i] = A[i * n + j];
}

void matrix_product(int Am, int An, int Bm, int Bn, const double* A, const double* B, double* R,
                    ostrel::message_sink& sink) {
    if (An != Bm) {
        ostrel::print_formatted(sink.out(),
                                "[matrix_product] Error: the number of columns of A and the number of rows of B "
                                "must be equal\n");
        return;
    }
    for (int i = 0; i < Am; i++) {
        for (int j = 0; j < Bn; j++) {
            R[i * Bn + j] = 0.0;
            for (int k = 0; k < An; k++) R[i * Bn + j] += A[i * An + k] * B[k * Bn + j];
        }
    }
}

void matrix_product33(double* A, double* B, double* R) {
    R[0] = A[0] * B[0] + A[1] * B[3] + A[2] * B[6];
    R[1] = A[0] * B[1] + A[1] * B[4] + A[2] * B[7];
    R[2] = A[0] * B[2] + A[1] * B[5] + A[2] * B[8];
    R[3] = A[3] * B[0] + A[4] * B[3] + A[5] * B[6];
    R[4] = A[3] * B[1] + A[4] * B[4] + A[5] * B[7];
    R[5] = A[3] * B[2] + A[4] * B[5] + A[5] * B[8];
    R[6] = A[6] * B[0] + A[7] * B[3] + A[8] * B[6];
    R[7] = A[6] * B[1] + A[7] * B[4] + A[8] * B[7];
    R[8] = A[6] * B[2] + A[7] * B[5] + A[8] * B[8];
}

void matrix_transpose_product(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                              ostrel::message_sink& sink) {
    if (Am != Bm) {
        ostrel::print_formatted(sink.out(),
                                "Error: the number of rows of A and the number of rows of B must be equal\n");
        return;
    }
    for (int i = 0; i < An; i++) {
        for (int j = 0; j < Bn; j++) {
            R[i * Bn + j] = 0.0;
            for (int k = 0; k < Am; k++) R[i * Bn + j] += A[k * An + i] * B[k * Bn + j];
        }
    }
}

void dgesv_driver(int n, double* A, double* b, double* x, ostrel::message_sink& sink) {
    double* At = static_cast<double*>(std::malloc(sizeof(double) * n * n));
    double* bt = static_cast<double*>(std::malloc(sizeof(double) * n));
    int* ipiv = static_cast<int*>(std::calloc(n, sizeof(int)));
    assert(At != NULL && bt != NULL && ipiv != NULL);

    matrix_transpose(n, n, A, At);
    std::copy(b, b + n, bt);

    const int nrhs = 1;
    const int lda = n;
    const int ldb = n;
    int info = 0;
    dgesv_(&n, &nrhs, At, &lda, ipiv, bt, &ldb, &info);
    if (info != 0) ostrel::print_formatted(sink.out(), "Error [%d] in call to dgesv\n", info);

    // Written also after a failure: the caller gets whatever the routine left.
    std::copy(bt, bt + n, x);

    std::free(At);
    std::free(bt);
    std::free(ipiv);
}

void matrix_invert(int n, double* A, double* Ainv, ostrel::message_sink& sink) {
    double* At = static_cast<double*>(std::malloc(sizeof(double) * n * n));
    assert(At != NULL);
    int* ipiv = static_cast<int*>(std::malloc(sizeof(int) * n));
    assert(ipiv != NULL);
    const int lwork = 512 * n;
    double* work = static_cast<double*>(std::malloc(sizeof(double) * lwork));
    assert(work != NULL);

    matrix_transpose(n, n, A, At);

    const int lda = n;
    int info = 0;
    dgetrf_(&n, &n, At, &lda, ipiv, &info);
    if (info != 0) ostrel::print_formatted(sink.out(), "[matrix_invert] Error[dgetrf]: %d\n", info);

    // Run even after a failed factorisation, as callers get a matrix either way.
    dgetri_(&n, At, &lda, ipiv, work, &lwork, &info);
    if (info != 0) ostrel::print_formatted(sink.out(), "[matrix_invert] Error[dgetri]: %d\n", info);

    matrix_transpose(n, n, At, Ainv);

    std::free(At);
    std::free(ipiv);
    std::free(work);
}

void matrix_invert_inplace(int n, double* A) {
    // The inverse of the transpose is the transpose of the inverse, so the
    // row-major array can be handed over as it is.
    int* ipiv = static_cast<int*>(std::malloc(sizeof(int) * n));
    const int lwork = 512 * n;
    double* work = static_cast<double*>(std::malloc(sizeof(double) * lwork));
    assert(ipiv != NULL && work != NULL);

    const int lda = n;
    int info = 0;
    dgetrf_(&n, &n, A, &lda, ipiv, &info);
    dgetri_(&n, A, &lda, ipiv, work, &lwork, &info);

    std::free(ipiv);
    std::free(work);
}

int dgesvd_driver_vt(int m, int n, double* A, double* S, double* VT, ostrel::message_sink& sink) {
    const int mn = std::min(m, n);
    const int lwork = 10 * std::max(3 * mn + std::max(m, n), 5 * mn);
    double* AT = static_cast<double*>(std::malloc(sizeof(double) * m * n));
    double* V = static_cast<double*>(std::malloc(sizeof(double) * n * n));
    double* work = static_cast<double*>(std::malloc(sizeof(double) * lwork));
    assert(AT != NULL && V != NULL && work != NULL);

    matrix_transpose(m, n, A, AT);

    const char jobu = 'n';
    const char jobvt = 'a';
    const int lda = m;
    const int ldu = m;
    const int ldvt = n;
    double u_unused = 0.0;
    int info = 0;
    dgesvd_(&jobu, &jobvt, &m, &n, AT, &lda, S, &u_unused, &ldu, V, &ldvt, work, &lwork, &info);
    if (info != 0) ostrel::print_formatted(sink.out(), "[dgesvd_driver] An error occurred\n");

    // Column-major V^T read back row by row.
    matrix_transpose(n, n, V, VT);

    std::free(AT);
    std::free(V);
    std::free(work);
    return info == 0 ? 1 : 0;
}
