// Synthetic pixel correspondences and keypoint sets of two cameras, for the
// tests of the pair geometry and of growth.
#pragma once

#include <cmath>
#include <vector>

#include "growth/pair_geometry.h"
#include "io/match_types.h"
#include "two_view_scene.h"

namespace growth_scene {

// 640 x 480 images, focal length 800 px.
const double K[9] = {800, 0, 320, 0, 800, 240, 0, 0, 1};

enum structure_t { planar, general, rotation_only };

struct camera_motion {
    ostrel::matrix3x3<double> R;
    point3d t;
};

inline camera_motion motion_for(structure_t s) {
    camera_motion m;
    m.R = two_view_scene::rotation(point3d(0.2, 1, 0.1), 0.08);
    m.t = s == rotation_only ? point3d(0, 0, 0) : point3d(-1, 0.15, 0.1);
    return m;
}

// Depth of the scene point seen at pixel (x, y) of the first camera.
inline double depth_at(structure_t s, double x, double y, two_view_scene::lcg_source& rng) {
    if (s == general) return rng.uniform(6, 14);
    // The plane Z = 10 + 0.3 X tilted about the vertical axis.
    const double rx = (x - K[2]) / K[0];
    (void)y;
    return 10.0 / (1.0 - 0.3 * rx);
}

// Projects pixel (x, y) of the first camera at depth Z into the second one.
inline bool transfer(const camera_motion& m, double x, double y, double Z, double& x2, double& y2) {
    const point3d X((x - K[2]) / K[0] * Z, (y - K[5]) / K[4] * Z, Z);
    const point3d X2 = two_view_scene::apply(m.R, X) + m.t;
    if (X2.z < 0.5) return false;
    x2 = K[0] * X2.x / X2.z + K[2];
    y2 = K[4] * X2.y / X2.z + K[5];
    return x2 >= 0 && x2 < 640 && y2 >= 0 && y2 < 480;
}

// n_true correspondences with Gaussian noise of `noise` px in each
// coordinate, then n_outliers random pairs of pixels.
inline std::vector<point_match> correspondences(structure_t s, int n_true, int n_outliers, double noise,
                                                std::uint64_t seed) {
    two_view_scene::lcg_source rng(seed);
    const camera_motion m = motion_for(s);
    std::vector<point_match> out;
    while (static_cast<int>(out.size()) < n_true) {
        const double x = rng.uniform(0, 640), y = rng.uniform(0, 480);
        double x2, y2;
        if (!transfer(m, x, y, depth_at(s, x, y, rng), x2, y2)) continue;
        out.push_back(point_match{x + noise * rng.gaussian(), y + noise * rng.gaussian(), x2 + noise * rng.gaussian(),
                                  y2 + noise * rng.gaussian()});
    }
    for (int k = 0; k < n_outliers; ++k)
        out.push_back(point_match{rng.uniform(0, 640), rng.uniform(0, 480), rng.uniform(0, 640), rng.uniform(0, 480)});
    return out;
}

// A random SIFT-like descriptor: 128 integers 0 ... 255.
inline std::vector<double> random_descriptor(two_view_scene::lcg_source& rng) {
    std::vector<double> d(128);
    for (double& v : d) v = std::floor(rng.uniform(0, 256));
    return d;
}

// The descriptor of the same patch seen again: each value moved by up to 3.
inline std::vector<double> perturbed(const std::vector<double>& d, two_view_scene::lcg_source& rng) {
    std::vector<double> out(d);
    for (double& v : out) v = std::fmin(255, std::fmax(0, v + std::floor(rng.uniform(-3, 4))));
    return out;
}

inline feature keypoint(double x, double y, double scale, double ori, std::vector<double> descr, int index) {
    feature f(static_cast<float>(x), static_cast<float>(y), index);
    f.scale = static_cast<float>(scale);
    f.ori = static_cast<float>(ori);
    f.descr = std::move(descr);
    return f;
}

}  // namespace growth_scene
