// Checks both COLMAP fuzz targets make of what they read.
#pragma once

#include <cstdlib>
#include <string>

#include "colmap/colmap_key_export.h"
#include "io/input_files.h"

// The key file pellanor-colmap-keys writes for feats reads back as feats.
inline void check_key_file(const feature_set& feats) {
    const std::string text = key_file_text(feats);
    feature_set back;
    std::string error;
    if (!parse_key_file(text.data(), text.size(), "k.key", back, error) || back.size() != feats.size()) std::abort();
    for (std::size_t k = 0; k < feats.size(); ++k) {
        const feature &a = feats[k], &b = back[k];
        if (a.x != b.x || a.y != b.y || a.scale != b.scale || a.ori != b.ori || a.descr != b.descr) std::abort();
    }
}
