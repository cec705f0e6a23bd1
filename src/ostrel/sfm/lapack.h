// The Fortran routines of LAPACK and MINPACK that the library calls.
// Column-major storage; every argument by pointer.
#pragma once

extern "C" {

// The call overwrites a, which is why dgesvd_driver_vt hands it scratch. With that driver's jobu
// 'n' and jobvt 'a', u is not referenced and can be a single dummy double, while vt receives all n
// x n entries.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb,
            int* info);
// The factors replace a, and ipiv records the row swaps, counted from 1. A positive info means an
// exactly zero pivot in U, so info has to be tested before dgetrs_, which would divide by that
// pivot.
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
             double* b, const int* ldb, int* info);
// With lwork = -1 nothing is solved and work[0] returns the wanted size;
// action_matrix_eigenvectors asks this way first. A conjugate pair takes two neighbouring columns
// of vr, real part then imaginary part, so wi is needed to unpack them.
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr, double* wi,
            double* vl, const int* ldvl, double* vr, const int* ldvr, double* work, const int* lwork, int* info);
void dgelss_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
             double* s, const double* rcond, int* rank, double* work, const int* lwork, int* info);
void dgelsy_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
             int* jpvt, const double* rcond, int* rank, double* work, const int* lwork, int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);
void dgerqf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);

// MINPACK residual callback: writes the m residuals of the n parameters x to fvec.
typedef void (*minpack_func_mn)(const int* m, const int* n, const double* x, double* fvec, int* iflag);

// x is both start and result. The column pivots in ipvt count from 1, as Fortran indices do.
void lmdif_(minpack_func_mn fcn, const int* m, const int* n, double* x, double* fvec, const double* ftol,
            const double* xtol, const double* gtol, const int* maxfev, const double* epsfcn, double* diag,
            const int* mode, const double* factor, const int* nprint, int* info, int* nfev, double* fjac,
            const int* ldfjac, int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3, double* wa4);
void lmdif1_(minpack_func_mn fcn, const int* m, const int* n, double* x, double* fvec, const double* tol, int* info,
             int* iwa, double* wa, const int* lwa);
}
