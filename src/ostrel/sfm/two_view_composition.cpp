// Composition of essential and fundamental matrices from a pose or from an
// essential matrix.
#include "ostrel/math3d.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"

void fundamental_from_essential(double* K1_inv, double* K2_inv, double* E, double* F) {
    double KtE[9];
    matrix_transpose_product(3, 3, 3, 3, K2_inv, E, KtE);
    matrix_product(3, 3, 3, 3, KtE, K1_inv, F);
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
