// The pair's geometry from its group matches: robust fits of F and H (and of E
// with a calibration), and the choice of the model that explains them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "growth/growth_options.h"
#include "growth/two_view_model.h"
#include "ostrel/message_sink.h"

// A match as pixel positions: (x1, y1) in the first image, (x2, y2) in the second.
struct point_match {
    double x1, y1, x2, y2;
};

// Mean of the distance of b from the line F a and of a from F^T b (px);
// infinite when a line has no direction.
double symmetric_epipolar_distance(const double* F, const point_match& m);
// |H a - b| (px); infinite when H a lies at infinity.
double transfer_error(const double* H, const point_match& m);

struct pair_geometry {
    two_view_model model;
    // The pixel constraint growth and verification test against: F itself,
    // K2^-T E K1^-1 for E, H for a homography.
    double pixel_matrix[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<bool> inliers;  // per fitted match, under the chosen model
    int n_fundamental = 0, n_homography = 0, n_essential = 0;  // inliers of each fit (0: none)
    std::string failure;        // why no model was chosen; "" when one was

    bool found() const { return model.kind != two_view_model::none; }
    // Whether m agrees with the chosen model within the options' bound.
    bool agrees(const growth_options& opt, const point_match& m) const;
};

// Fits the models to the matches and keeps the inliers of the one that
// explains the most: with K1 and K2, E when it keeps more than
// max_e_f_inlier_ratio of F's inliers, else F; H only when it has more
// inliers still, or when no general model holds. When H keeps more than
// max_h_inlier_ratio of the general model's inliers, it sets the COLMAP
// configuration (planar, panoramic, or either without a calibration) while
// the general model and its inliers are kept. For these shares every model's
// inliers are counted at max_epipolar_error. The kept model needs
// min_matches inliers at its own bound; `inliers` are those.
// With homography_when_it_explains, H is kept whenever it sets the
// configuration.
enum class model_preference { most_inliers, homography_when_it_explains };
// The random draws of all fits are seeded from `seed` alone; the error lines
// of the five-point geometry, if any, go to `log`.
pair_geometry fit_pair_geometry(const growth_options& opt, const std::vector<point_match>& matches, const double* K1,
                                const double* K2, std::uint64_t seed, ostrel::message_sink& log,
                                model_preference preference = model_preference::most_inliers);

// A well-mixed 64-bit value of (seed, stream), to give each fit its own draws.
std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t stream);
