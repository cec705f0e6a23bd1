// A second five-point solver: the same essential matrices as
// estimate_essentials_nister (to rounding, possibly in another order), found
// as the real roots of a degree-10 polynomial instead of the eigenvectors of
// a 10 x 10 action matrix, without LAPACK and without the heap.
#pragma once

#include <vector>

#include "ostrel/math3d.h"

// Appends every real essential matrix of unit Frobenius norm with
// q2^T E q1 = 0 for the five correspondences (third coordinates as given).
// False, with Es unchanged, when q1 and q2 are not five points each or the
// points are degenerate (the elimination finds no pivot).
bool estimate_essentials_polynomial(const std::vector<ostrel::point3d>& q1, const std::vector<ostrel::point3d>& q2,
                                    std::vector<ostrel::matrix3x3<double>>& Es);

// The real roots in [-bound, bound] of the polynomial c[0] + c[1] t + ... +
// c[degree] t^degree (degree <= 10, c[degree] != 0), ascending, by Sturm
// sequences and safeguarded Newton steps. Returns their number.
int real_polynomial_roots(const double* c, int degree, double bound, double* roots);

// How far a unit-norm E (nine values, row order) is from the essential
// manifold: the largest entry of 2 E E^T E - trace(E E^T) E, or the
// determinant when that is larger.
double essential_defect(const double* e);
