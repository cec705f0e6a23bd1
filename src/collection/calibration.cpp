/*
 * Gives each listed image a calibration, either the one from the settings or a guess from its
 * size, and writes calibrations as text for comparison. Results follow the list's order, and the
 * store must use the same numbering.
 */
#include "collection/calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/image_size.h"

// Verification alone, with no calibration given, yields false, and then no image file is opened.
bool run_uses_calibration(const match_settings& s) { return s.filter || (s.verify && s.calibration_given); }

std::array<double, 9> pinhole_calibration(double f, double cx, double cy) { return {{f, 0, cx, 0, f, cy, 0, 0, 1}}; }

std::array<double, 9> guessed_calibration(int width, int height) {
    // A 4000 x 3000 image gets f 4800 and centre (2000, 1500). Dividing by 2.0 keeps the half
    // pixel of odd sizes.
    return pinhole_calibration(1.2 * std::max(width, height), width / 2.0, height / 2.0);
}

std::vector<image_calibration> image_calibrations(const match_settings& s, const image_list& list,
                                                  const image_store& store) {
    std::vector<image_calibration> cals(list.images.size());
    // These entries keep an empty source, which calibration_fingerprint writes as "-".
    if (!run_uses_calibration(s)) return cals;
    for (std::size_t i = 0; i < cals.size(); ++i) {
        image_calibration& c = cals[i];
        if (s.calibration_given) {
            c.K = pinhole_calibration(s.focal, s.cx, s.cy);
            c.source = "given";
            c.known = true;
            continue;
        }
        int w = 0, h = 0;
        if (read_image_size(list.images[i].image_path, w, h)) {
            c.source = "image " + std::to_string(w) + "x" + std::to_string(h);
        } else {
            // The pixels the keypoints lie in, as pellanor-report draws a missing image.
            double max_x = 0, max_y = 0;
            store.keypoint_extent(static_cast<int>(i), max_x, max_y);
            const double cap = 1e6;
            // The largest x of 639.4 gives a width of 640, and an extent of 0 gives 1, so f is not
            // zero. The cap is applied before the cast because a double too large for int has no
            // defined conversion.
            w = static_cast<int>(std::min(cap, std::floor(max_x) + 1.0));
            h = static_cast<int>(std::min(cap, std::floor(max_y) + 1.0));
            c.source = "keypoints " + std::to_string(w) + "x" + std::to_string(h);
        }
        c.K = guessed_calibration(w, h);
    }
    return cals;
}

std::string calibration_fingerprint(const image_calibration& c) {
    if (c.source.empty()) return "-";
    char buf[128];
    // 17 significant digits identify a double exactly, so different values give different text.
    std::snprintf(buf, sizeof buf, "f=%.17g,cx=%.17g,cy=%.17g", c.K[0], c.K[2], c.K[5]);
    std::string text = buf;
    // fy and skew appear only when they differ from the plain pinhole form. The source is not
    // written: equal numbers and equal known flags give equal text.
    if (c.K[4] != c.K[0]) {
        std::snprintf(buf, sizeof buf, ",fy=%.17g", c.K[4]);
        text += buf;
    }
    if (c.K[1] != 0) {
        std::snprintf(buf, sizeof buf, ",skew=%.17g", c.K[1]);
        text += buf;
    }
    return c.known ? text + ",known" : text;
}
