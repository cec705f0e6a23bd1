// Keypoints and calibrated two-view geometry.
//
// An essential matrix E satisfies q2^T E q1 = 0 for normalised points
// q = ((x - cx) / fx, (y - cy) / fy, 1) of the first and second image; the
// fundamental matrix is F = K2^-T E K1^-1. 3x3 matrices are nine doubles in row
// order. Errors go to the sink's err() (standard error by default) as one
// line "[ERROR] <function>(): <why>"; the matrix drivers underneath write
// theirs to the sink's out().
//
// fivepoint_solver.cpp      the five-point solver
// essential_sampling.cpp    the sampling loop and its best hypothesis
// epipolar_residuals.cpp    residuals and the inlier test
// essential_refinement.cpp  the local refit of a hypothesis on its inliers
// two_view_composition.cpp  essential and fundamental matrices from a pose or E
#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/optional.hpp>

#include "ostrel/math3d.h"
#include "ostrel/message_sink.h"
#include "ostrel/random_source.h"
#include "ostrel/sfm/feature.h"

using ostrel::matrix3x3;
using ostrel::point3d;

// --- five-point solver -------------------------------------------------------
// Fills the 10 x 20 constraint matrix A (column-major, leading dimension 10) of
// the cubic essential-matrix conditions over the null-space basis EE (4 x 9).
void calibrated_fivepoint_helper(double* A, const double* EE);

bool estimate_essentials_nister(const std::vector<point3d>& q1, const std::vector<point3d>& q2,
                                std::vector<matrix3x3<double>>& Es,
                                ostrel::message_sink& sink = ostrel::console_sink());

void matrix_product_complex(int Am, int An, int Bm, int Bn, const std::complex<double>* A,
                            const std::complex<double>* B, std::complex<double>* R,
                            ostrel::message_sink& sink = ostrel::console_sink());

// --- sampling, residuals and composition ----------------------------------------
void choose(int n, int k, int* arr, ostrel::random_source& rng = ostrel::default_random_source(),
            ostrel::message_sink& sink = ostrel::console_sink());

int evaluate_fundamental(const double* F, const std::vector<point3d>& homog_i, const std::vector<point3d>& homog_j,
                         double thresh, double& score, std::vector<bool>& outliers);

// How a sampling loop may end before its last round. With confidence > 0,
// once it has drawn at least min_rounds rounds and the rounds that give an
// all-inlier sample with that probability at the best hypothesis's inlier
// share: log(1 - confidence) / log(1 - share^5). With stop, as soon as *stop
// holds (polled every round); the result is then that of the rounds drawn,
// and stopped says so. The defaults draw every round, as the classic program
// does.
struct sampling_stop {
    double confidence = 0;
    int min_rounds = 0;
    const std::atomic<bool>* stop = nullptr;
    bool* stopped = nullptr;
};

// Rounds after which a sample that is clean with chance p in each round was
// drawn with probability confidence: log(1 - confidence) / log(1 - p)
// (infinite at p = 0).
double sampling_rounds_for_chance(double confidence, double chance);

// The same for a sample of `sample_size` inliers at an inlier share `share`
// (p = share^sample_size).
double sampling_rounds_needed(double confidence, double share, int sample_size);

int estimate_essential_nister_ransac(double* K1, double* K2, const std::vector<feature>& feats_i,
                                     const std::vector<feature>& feats_j, double* E_out, double max_epiline_dist,
                                     int ransac_rounds, std::vector<bool>& outliers, double inlier_ratio,
                                     ostrel::random_source& rng = ostrel::default_random_source(),
                                     ostrel::message_sink& sink = ostrel::console_sink(),
                                     const sampling_stop& stop = sampling_stop());

// F = (K2_inv)^T · E · K1_inv: the fundamental matrix of E for pixel points.
void fundamental_from_essential(double* K1_inv, double* K2_inv, double* E, double* F);

// Mean of the distance of r from the epipolar line F·l and of l from the line
// F^T·r, in pixels, for points (x, y, 1); not a number or infinite when a line
// has no direction.
double epipolar_residual(const double* F, const point3d& l, const point3d& r);

// The best essential-matrix hypothesis a sampling loop has seen: the most
// inliers, then the smallest mean residual; a later exact tie does not
// replace it. A hypothesis needs more than the starting count to be taken.
struct best_essential {
    int n_inliers;
    double score = std::numeric_limits<double>::max();
    std::vector<bool> outliers;  // of the best hypothesis; all false until one is found
    double E[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool found = false;

    best_essential(int start_inliers, std::size_t n_correspondences)
        : n_inliers(start_inliers), outliers(n_correspondences, false) {}

    // Scores the hypotheses Es in order on the pixel correspondences (retin_i,
    // retin_j) with F = K2_inv^T E K1_inv; flags is the residual test's scratch.
    void consider(const std::vector<matrix3x3<double>>& Es, double* K1_inv, double* K2_inv,
                  const std::vector<point3d>& retin_i, const std::vector<point3d>& retin_j, double thresh,
                  std::vector<bool>& flags);
};

// --- local refinement ----------------------------------------------------------
// E refitted on the correspondences not flagged in outliers: Levenberg-Marquardt
// steps (at most max_iterations) on the sum of squared symmetric epipolar
// errors (those of epipolar_residual, signed) of the pixel points under
// F = K2_inv^T E K1_inv, with E kept essential as [t]x R.
// False, E_out untouched, with fewer than six inliers or an E that has no pose.
bool refine_essential(const double* E, const double* K1_inv, const double* K2_inv,
                      const std::vector<point3d>& retin_i, const std::vector<point3d>& retin_j,
                      const std::vector<bool>& outliers, int max_iterations, double* E_out);

// Refits the best hypothesis on its inliers (refine_essential, at most
// max_steps steps) and scores the refit as a new hypothesis, taken when it is
// better; again while a refit gains inliers, at most max_refits times.
// Returns the refits that were taken.
int refine_best_essential(best_essential& best, double* K1_inv, double* K2_inv, const std::vector<point3d>& retin_i,
                          const std::vector<point3d>& retin_j, double thresh, std::vector<bool>& flags,
                          int max_refits, int max_steps);

void build_essential_matrix(const matrix3x3<double>& R, const point3d& t, matrix3x3<double>& E);
void build_fundamental_matrix(const matrix3x3<double>& K1, const matrix3x3<double>& K2, const matrix3x3<double>& R,
                              const point3d& t, double* F);
void build_fundamental_matrix(const matrix3x3<double>& K1, const matrix3x3<double>& K2, double* E, double* F);
