// Dense matrices as flat row-major arrays of doubles: element (i, j) of an
// m x n matrix is at index i * n + j. Dimensions come first, then inputs, then
// outputs; the caller owns every array and sizes every output. The *_driver
// functions adapt LAPACK/MINPACK (column-major) by transposed scratch copies.
// Every message goes to the sink's out() (standard output by default); a
// function that prints, itself or through a driver it calls, takes the sink
// as its last argument.
#pragma once

#include "ostrel/message_sink.h"

// --- core operations and drivers -------------------------------------------
void matrix_transpose(int m, int n, double* A, double* AT);
// R is cleared and summed entry by entry while A and B are still being read, so it must not
// overlap either of them. When An and Bm differ, a message is printed and R keeps its old
// contents; nothing is returned to tell the caller.
void matrix_product(int Am, int An, int Bm, int Bn, const double* A, const double* B, double* R,
                    ostrel::message_sink& sink = ostrel::console_sink());
// Each entry of R is stored before the next is computed: with R the same array as A, R[1] would
// already read the new A[0]. R therefore needs its own storage.
void matrix_product33(double* A, double* B, double* R);
// Computes A^T B without forming the transpose, by walking down column i of A at k * An + i. The
// row counts must agree and R is An x Bn: a 5 x 3 A with a 5 x 2 B gives 3 x 2. R must not overlap
// the inputs.
void matrix_transpose_product(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                              ostrel::message_sink& sink = ostrel::console_sink());
// Works on copies, so A and b survive, and x may be the same array as b. For a singular A the
// routine leaves the right-hand side alone, so x comes back equal to b and the printed message is
// the only sign. Each call factors A again; for many right-hand sides one shared factorisation is
// cheaper.
void dgesv_driver(int n, double* A, double* b, double* x, ostrel::message_sink& sink = ostrel::console_sink());
// A is copied before Ainv is written, so both may be the same array. A singular A is reported
// through the sink only, and Ainv is filled even then, with values that are not an inverse.
void matrix_invert(int n, double* A, double* Ainv, ostrel::message_sink& sink = ostrel::console_sink());
// Overwrites A without a scratch copy of it. There is neither a sink nor a return value, so the
// caller has to know beforehand that A is invertible.
void matrix_invert_inplace(int n, double* A);
// S receives min(m, n) values but VT is the full n x n matrix, also when m < n. For the 5 x 9
// system of the five-point solver that is 5 and 81 doubles, and rows 5 to 8 of VT span the null
// space when the rank is 5. Returns 1 on success and 0 on failure; VT is written in both cases.
int dgesvd_driver_vt(int m, int n, double* A, double* S, double* VT,
                     ostrel::message_sink& sink = ostrel::console_sink());

// --- further operations ------------------------------------------------------
void matrix_ident(int n, double* A);
void matrix_zeroes(int m, int n, double* A);
void matrix_kronecker_product(int Am, int An, int Bm, int Bn, double* A, double* B, double* R);
void matrix_product_old(int Am, int An, int Bm, int Bn, double* A, double* B, double* R);
void matrix_power(int n, double* A, int pow, double* R);
void matrix_sum(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                ostrel::message_sink& sink = ostrel::console_sink());
void matrix_diff(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                 ostrel::message_sink& sink = ostrel::console_sink());
void matrix_product44(double* A, double* B, double* R);
void matrix_product121(double* A, double* b, double* r);
void matrix_product131(double* A, double* b, double* r);
void matrix_product331(double* A, double* b, double* r);
void matrix_product341(double* A, double* b, double* r);
void matrix_product441(double* A, double* b, double* r);
void matrix_transpose_product_old(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                                  ostrel::message_sink& sink = ostrel::console_sink());
void matrix_transpose_product2(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                               ostrel::message_sink& sink = ostrel::console_sink());
void matrix_transpose_product2_old(int Am, int An, int Bm, int Bn, double* A, double* B, double* R,
                                   ostrel::message_sink& sink = ostrel::console_sink());
double matrix_double_product(int n, double* A, double* x);
// Unlike the functions above, this one and the two dgelsy drivers take the arrays before the
// dimensions.
void dgelss_driver(double* A, double* b, double* x, int m, int n, int nrhs,
                   ostrel::message_sink& sink = ostrel::console_sink());
void dgelsy_driver(double* A, double* b, double* x, int m, int n, int nrhs,
                   ostrel::message_sink& sink = ostrel::console_sink());
void dgelsy_driver_transpose(double* A, double* b, double* x, int m, int n, int nrhs,
                             ostrel::message_sink& sink = ostrel::console_sink());
void matrix_lu(int n, double* A, double* LU, int* ipiv, ostrel::message_sink& sink = ostrel::console_sink());
void matrix_lu_no_transpose(int n, double* A, double* LU, int* ipiv,
                            ostrel::message_sink& sink = ostrel::console_sink());
void matrix_solve_lu(int n, double* LU, int* ipiv, double* b, double* x,
                     ostrel::message_sink& sink = ostrel::console_sink());
double matrix_determinant3(double* A);
double matrix_norm(int m, int n, double* A);
double matrix_normsq(int m, int n, double* A);
void matrix_cross(const double* u, const double* v, double* w);
void matrix_cross_matrix(double* v, double* v_cross);
void matrix_cross4(const double* u, const double* v, const double* w, double* x);
void matrix_scale(int m, int n, double* A, double s, double* R);
void matrix_print(int m, int n, double* A, ostrel::message_sink& sink = ostrel::console_sink());
void matrix_read_file(int m, int n, double* matrix, const char* fname,
                      ostrel::message_sink& sink = ostrel::console_sink());
void matrix_write_file(int m, int n, double* matrix, const char* fname,
                       ostrel::message_sink& sink = ostrel::console_sink());
int dgesvd_driver(int m, int n, double* A, double* U, double* S, double* VT,
                  ostrel::message_sink& sink = ostrel::console_sink());
void dpotrf_driver(int n, double* A, double* U);
// Q comes before R here, but R before Q in dgerqf_driver. Both are plain double pointers, so the
// compiler accepts them swapped.
void dgeqrf_driver(int m, int n, double* A, double* Q, double* R, ostrel::message_sink& sink = ostrel::console_sink());
void dgerqf_driver(int m, int n, double* A, double* R, double* Q, ostrel::message_sink& sink = ostrel::console_sink());

// --- rotations, decompositions, eigenvalues and least squares ---------------
void matrix_to_axis_angle(double* R, double* axis, double* angle);
void axis_angle_to_matrix(double* axis, double angle, double* R);
void axis_angle_to_matrix4(double* axis, double angle, double* R);
void matrix_to_quaternion(double* R, double* q);
void quaternion_to_matrix(double* q, double* R);
void slerp(double* v1, double* v2, double t, double* v3);
void matrix_polar_decomposition(int n, double* A, double* Q, double* S,
                                ostrel::message_sink& sink = ostrel::console_sink());
void matrix_minimum_unit_norm_solution(int m, int n, double* A, double* x,
                                       ostrel::message_sink& sink = ostrel::console_sink());
int dgeev_driver(int n, double* A, double* evec, double* eval, ostrel::message_sink& sink = ostrel::console_sink());

// fcn has the MINPACK callback form fcn(m, n, x, fvec, iflag), every argument by pointer.
void lmdif_driver(void* fcn, int m, int n, double* xvec, double tol,
                  ostrel::message_sink& sink = ostrel::console_sink());
// Minimises from the start in xvec and leaves the result there. How the run ended goes only to the
// sink, as a line of text. With n > m it prints an error and leaves xvec as it was.
void lmdif_driver2(void* fcn, int m, int n, double* xvec, double tol,
                   ostrel::message_sink& sink = ostrel::console_sink());
// As lmdif_driver2, with a chosen limit on evaluations; maxfev = -1 selects the default of 200 *
// (n + 1). H may be NULL; otherwise it receives n x n doubles, the J^T J of the factored Jacobian
// that lmdif_ leaves, in the original parameter order.
void lmdif_driver3(void* fcn, int m, int n, double* xvec, double tol, int maxfev, double* H,
                   ostrel::message_sink& sink = ostrel::console_sink());
