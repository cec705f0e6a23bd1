// Synthetic calibrated two-view scenes for the geometry tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/math3d.h"
#include "ostrel/random_source.h"
#include "ostrel/sfm/sfm.h"

namespace two_view_scene {

// Reproducible draws with the uniform and normal variates the scenes need.
class lcg_source : public ostrel::seeded_random_source {
public:
    explicit lcg_source(std::uint64_t seed) : ostrel::seeded_random_source(seed) {}
    // Dividing by RAND_MAX + 1.0 keeps the fraction below 1 for draws up to RAND_MAX, and the
    // double constant avoids integer overflow and integer division.
    double uniform(double lo, double hi) { return lo + (hi - lo) * (next() / (RAND_MAX + 1.0)); }
    // Box-Muller transform, using two draws per variate and dropping the sine partner. The lower
    // bound of 1e-12 on u1 keeps the logarithm finite and limits the result to about 7.4 in size.
    double gaussian() {
        const double u1 = uniform(1e-12, 1.0), u2 = uniform(0.0, 1.0);
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * ostrel::pi * u2);
    }
};

// Scripted draws, to check exactly how a routine consumes random numbers.
class scripted_source : public ostrel::random_source {
public:
    explicit scripted_source(std::vector<int> values) : values_(std::move(values)) {}
    // Reading past the script throws std::out_of_range through at(), so a routine that draws more
    // than expected fails loudly instead of going on.
    int next() override { return values_.at(pos_++); }
    size_t used() const { return pos_; }

private:
    std::vector<int> values_;
    size_t pos_ = 0;
};

// Rodrigues' formula, angle in radians. The axis may have any length but zero, since it is divided
// by its norm here.
inline ostrel::matrix3x3<double> rotation(const point3d& axis, double angle) {
    const double n = std::sqrt(ostrel::dot_product(axis, axis));
    const double x = axis.x / n, y = axis.y / n, z = axis.z / n;
    const double c = std::cos(angle), s = std::sin(angle), C = 1 - c;
    const double v[9] = {c + x * x * C,     x * y * C - z * s, x * z * C + y * s,
                         y * x * C + z * s, c + y * y * C,     y * z * C - x * s,
                         z * x * C - y * s, z * y * C + x * s, c + z * z * C};
    return ostrel::matrix3x3<double>(v);
}

inline point3d apply(const ostrel::matrix3x3<double>& R, const point3d& p) {
    return point3d(R.r00 * p.x + R.r01 * p.y + R.r02 * p.z, R.r10 * p.x + R.r11 * p.y + R.r12 * p.z,
                   R.r20 * p.x + R.r21 * p.y + R.r22 * p.z);
}

struct scene {
    ostrel::matrix3x3<double> R;
    point3d t;
    ostrel::matrix3x3<double> E;  // [t]x R, unit Frobenius norm
    std::vector<point3d> q1, q2;  // normalised points, third coordinate 1
};

// Random pose and n points in front of both cameras.
inline scene make_scene(lcg_source& rng, int n) {
    scene s;
    const point3d axis(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1));
    s.R = rotation(axis, rng.uniform(0.05, 0.4));
    s.t = point3d(rng.uniform(-1, 1), rng.uniform(-0.5, 0.5), rng.uniform(-0.3, 0.3));
    build_essential_matrix(s.R, s.t, s.E);
    double norm2 = 0;
    // The norm is summed completely before the second loop starts to divide, since both work on
    // the same elements.
    for (int m = 0; m < 9; ++m) norm2 += s.E.data()[m] * s.E.data()[m];
    for (int m = 0; m < 9; ++m) s.E.data()[m] /= std::sqrt(norm2);
    while (static_cast<int>(s.q1.size()) < n) {
        const double depth = rng.uniform(4, 10);
        const point3d X(rng.uniform(-0.6, 0.6) * depth, rng.uniform(-0.45, 0.45) * depth, depth);
        const point3d X2 = apply(s.R, X) + s.t;
        // Points less than 1 in front of the second camera are thrown away and redrawn, so the
        // loop ends with exactly n pairs and the division by X2.z is well behaved.
        if (X2.z < 1.0) continue;
        s.q1.push_back(point3d(X.x / X.z, X.y / X.z, 1));
        s.q2.push_back(point3d(X2.x / X2.z, X2.y / X2.z, 1));
    }
    return s;
}

// The residual b' E a, zero up to rounding for a matching pair; a belongs to the first view and b
// to the second.
inline double epipolar(const ostrel::matrix3x3<double>& E, const point3d& a, const point3d& b) {
    return ostrel::dot_product(b, apply(E, a));
}

// max over elements of min(|A - B|, |A + B|).
inline double distance_up_to_sign(const ostrel::matrix3x3<double>& A, const ostrel::matrix3x3<double>& B) {
    // One sign is chosen for the whole matrix: each maximum runs over all nine elements before the
    // smaller is taken. E and -E describe the same epipolar geometry.
    double dp = 0, dm = 0;
    for (int m = 0; m < 9; ++m) {
        dp = std::max(dp, std::fabs(A.data()[m] - B.data()[m]));
        dm = std::max(dm, std::fabs(A.data()[m] + B.data()[m]));
    }
    return std::min(dp, dm);
}

}  // namespace two_view_scene
