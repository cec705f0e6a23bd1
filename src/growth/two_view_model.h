// The two-view model that explains a pair's matches, with COLMAP's name for it.
#pragma once

struct two_view_model {
    enum kind_t { none, fundamental, homography, essential };
    // COLMAP's TwoViewGeometry configuration codes.
    enum colmap_config_t {
        degenerate = 1,
        calibrated = 2,
        uncalibrated = 3,
        planar = 4,
        panoramic = 5,
        planar_or_panoramic = 6
    };

    kind_t kind = none;
    // Row order. F: b^T F a = 0 for pixel points a of the first image and b of
    // the second; H: b ~ H a; E: q2^T E q1 = 0 for normalised points.
    double matrix[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    int colmap_config = degenerate;
    int n_inliers = 0;  // among the matches the model was fitted to
};
