// Evolutionary game dynamics on symmetric games.
//
// A payoff matrix A is size x size doubles in row order (entry (i, j) at
// A[i * size + j]) and is treated as symmetric; a population x is size doubles,
// a point of the standard simplex once normalised. A mask holds size bools in
// which true marks a strategy excluded from the game: masked routines neither
// read nor write excluded positions. No routine allocates its outputs or checks
// lengths; every sum starts at 0.0 and runs in increasing index order.
#pragma once

#include <string>

namespace ostrel {
namespace gt {

// True once vrand or mrand has seeded std::rand.
extern bool seeded;

// --- vector primitives -----------------------------------------------------
double dot(const double* x, const double* y, int size);
double dot_m(const double* x, const double* y, int size, const bool* mask);
void mult(const double* A, const double* x, int size, double* y);
void mult_m(const double* A, const double* x, int size, double* y, const bool* mask);
void scale(double* x, int size, double c);
void scale_m(double* x, int size, double c, const bool* mask);
void mul_scaled(const double* x, double* y, int size, double c);
void linear_comb(const double* x, double* y, int size, double alfa);
void linear_comb_m(const double* x, double* y, int size, double alfa, const bool* mask);
void set_m(double* x, int size, double c, bool* mask);
void simplexify(double* x, int size);
void simplexify_m(double* x, int size, const bool* mask);
double nash_error(const double* x, const double* Ax, double xAx, int size);
double nash_error_m(const double* x, const double* Ax, double xAx, int size, const bool* mask);
void vrand(double* x, int size);
void mrand(double* A, int size, double offset, double density);
void print(const double* x, int size);
void print_masked(const double* x, int size, const bool* mask);
void print_m(const double* A, int size);

// --- infection-immunization dynamics ----------------------------------------
double selectStrategy(const double* Ax, const double* x, int size, double& delta, int& idx);
int iidyn(const double* A, double* x, int size, double toll, int max_iters, const std::string& plot_fname);

// --- masked dynamics and dominant-set clustering ------------------------------
double selectStrategy_m(const double* Ax, const double* x, int size, double& delta, int& idx, const bool* mask);
int iidyn_m(const double* A, double* x, int size, double toll, const bool* mask);
int clustering(const double* A, int* clusters, int size, int k);
int clustering_noreass(const double* A, int* clusters, int size, int k);

// --- discrete replicator dynamics -------------------------------------------
int repdyn(const double* A, double* x, int size, double toll);
int repdyn_v(const double* A, double* x, int size, double toll, double& error);

}  // namespace gt
}  // namespace ostrel
