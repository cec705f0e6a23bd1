// Evolutionary game dynamics on symmetric games.
//
// A payoff matrix A is size x size doubles in row order (entry (i, j) at
// A[i * size + j]) and is treated as symmetric; a population x is size doubles,
// a point of the standard simplex once normalised. A mask holds size bools in
// which true marks a strategy excluded from the game: masked routines neither
// read nor write excluded positions. No routine allocates its outputs or checks
// lengths; every sum starts at 0.0 and runs in increasing index order.
// Printed lines go to the sink's out() (standard output by default).
#pragma once

#include <string>

#include "ostrel/message_sink.h"
#include "ostrel/random_source.h"

namespace ostrel {
namespace gt {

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
// Test data from rng, each draw rng.next() / RAND_MAX: x_i in [0, 1]; A
// symmetric with a zero diagonal, each pair present with probability density
// and then in [offset, offset + 1].
void vrand(double* x, int size, random_source& rng);
void mrand(double* A, int size, double offset, double density, random_source& rng);
// The support of x on one line ("i:x_i, " per positive entry); A one row a line.
void print(const double* x, int size, message_sink& sink = console_sink());
void print_masked(const double* x, int size, const bool* mask, message_sink& sink = console_sink());
void print_m(const double* A, int size, message_sink& sink = console_sink());

// --- infection-immunization dynamics ----------------------------------------
double selectStrategy(const double* Ax, const double* x, int size, double& delta, int& idx);
// A non-empty plot_fname traces every step: frames plot_fname_<n>.dat and the
// gnuplot script plotgif.gnuplot in the directory of plot_fname (the working
// directory for a bare base name). Nothing is written without it.
int iidyn(const double* A, double* x, int size, double toll, int max_iters, const std::string& plot_fname);

// --- masked dynamics and dominant-set clustering ------------------------------
double selectStrategy_m(const double* Ax, const double* x, int size, double& delta, int& idx, const bool* mask);
int iidyn_m(const double* A, double* x, int size, double toll, const bool* mask);
// One line per round, "cluster <round> iter=<steps> size=<members>".
int clustering(const double* A, int* clusters, int size, int k, message_sink& sink = console_sink());
int clustering_noreass(const double* A, int* clusters, int size, int k);

// --- discrete replicator dynamics -------------------------------------------
int repdyn(const double* A, double* x, int size, double toll);
int repdyn_v(const double* A, double* x, int size, double toll, double& error);

}  // namespace gt
}  // namespace ostrel
