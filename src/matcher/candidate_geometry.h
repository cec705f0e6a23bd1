// One candidate's similarity and keypoint positions in double, and the
// transfer error between two candidates. Private to the matcher's sources.
#pragma once

#include <algorithm>
#include <vector>

#include "io/match_types.h"
#include "matcher/pellanor_association.h"

struct candidate_geometry {
    double sx, sy, tx, ty;
    double cos_a, sin_a, scale, dx, dy;
    int source, target;
};

inline candidate_geometry geometry_of(const association& a, const std::vector<feature>& f1,
                                      const std::vector<feature>& f2) {
    const feature& s = f1[a.source];
    const feature& t = f2[a.target];
    return candidate_geometry{s.x, s.y, t.x, t.y, a.cos_alpha, a.sin_alpha, a.delta_scale, a.delta_x, a.delta_y,
                              a.source, a.target};
}

// The worse of the two squared transfer errors: a1's similarity on a2's
// source against a2's target, and the other way round.
inline double worse_transfer_error(const candidate_geometry& a1, const candidate_geometry& a2) {
    const double errorX = a2.tx - (a1.scale * (a2.sx * a1.cos_a - a2.sy * a1.sin_a) + a1.dx);
    const double errorY = a2.ty - (a1.scale * (a2.sx * a1.sin_a + a2.sy * a1.cos_a) + a1.dy);
    const double errorX2 = a1.tx - (a2.scale * (a2.cos_a * a1.sx - a2.sin_a * a1.sy) + a2.dx);
    const double errorY2 = a1.ty - (a2.scale * (a2.sin_a * a1.sx + a2.cos_a * a1.sy) + a2.dy);
    return std::max(errorX * errorX + errorY * errorY, errorX2 * errorX2 + errorY2 * errorY2);
}

// Below this exponent exp() gives exactly 0 (it lies far under half the
// smallest subnormal), so the call can be skipped without changing a bit.
constexpr double exp_underflow_arg = -746.0;
