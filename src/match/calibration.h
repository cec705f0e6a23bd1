// The calibration of every image for the epipolar filter: the one given on
// the command line, or per image f = 1.2 x the longer side and the centre,
// with the size from the image file's header when it can be read, else from
// the keypoints' extent.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "image_list.h"
#include "image_store.h"
#include "match_options.h"

struct image_calibration {
    std::array<double, 9> K{{1, 0, 0, 0, 1, 0, 0, 0, 1}};  // row order
    std::string source;  // "given", "image WxH", "keypoints WxH"; "" when not filtering
};

// Identity matrices when the run does not filter (the matcher does not use them then).
std::vector<image_calibration> image_calibrations(const match_settings& s, const image_list& list,
                                                  const image_store& store);

// "f=... cx=... cy=...", exactly; "-" for the identity of a run without filter.
std::string calibration_fingerprint(const image_calibration& c);
