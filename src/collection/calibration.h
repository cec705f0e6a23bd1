// The calibration of every image, for the epipolar filter and the pair
// verification: the one given on the command line, a COLMAP camera's, or per
// image f = 1.2 x the longer side and the centre, with the size from the
// image file's header when it can be read, else from the keypoints' extent.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "collection/image_list.h"
#include "collection/image_store.h"
#include "collection/match_options.h"

struct image_calibration {
    std::array<double, 9> K{{1, 0, 0, 0, 1, 0, 0, 0, 1}};  // row order
    // "given", "image WxH", "keypoints WxH", "camera N", ...; "" when unused.
    std::string source;
    // Given on the command line, or a camera whose focal length COLMAP trusts.
    // Verification fits E only to known calibrations: on the development
    // pairs the 1.2 x size guess gave E more matches but a lower right share
    // than F and H (0.963 against 0.971), so a guess serves the filter alone.
    bool known = false;
};

// Whether a run uses calibrations: the filter always does, the verification
// when they are known.
bool run_uses_calibration(const match_settings& s);

// The calibration of f = 1.2 x the longer side, principal point at the centre.
std::array<double, 9> guessed_calibration(int width, int height);
std::array<double, 9> pinhole_calibration(double f, double cx, double cy);

// Identity matrices when the run uses none (the matcher does not read them then).
std::vector<image_calibration> image_calibrations(const match_settings& s, const image_list& list,
                                                  const image_store& store);

// "f=... cx=... cy=..." exactly, ",known" for a known one; "-" when unused.
std::string calibration_fingerprint(const image_calibration& c);

// The calibrations of the pair for the verification: both known, or neither.
inline const double* verification_calibration(const image_calibration& a, const image_calibration& b, int which) {
    if (!a.known || !b.known) return nullptr;
    return which == 0 ? a.K.data() : b.K.data();
}
