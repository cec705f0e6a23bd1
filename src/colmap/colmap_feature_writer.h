// A new COLMAP database filled with images, their cameras, keypoints and
// descriptors, as COLMAP's feature extractor leaves it for a matcher.
//
// The database is built in a temporary file beside the target and moved into
// place by finish(), so that a run that fails or is killed leaves no half
// database under the target's name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "colmap/colmap_database.h"
#include "io/match_types.h"

// COLMAP's id of its default camera model, SIMPLE_RADIAL (f, cx, cy, k).
constexpr int colmap_model_simple_radial = 2;

struct colmap_new_camera {
    int model = colmap_model_simple_radial;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<double> params;  // COLMAP's pixels (corner at 0, 0)
    bool prior_focal_length = false;  // the focal length is known (EXIF), not guessed
};

class colmap_feature_writer {
public:
    // Starts a database for target. An existing target is refused unless
    // replace is set; it is left untouched until finish(). On failure returns
    // null and sets error to "<target>: <why>".
    static std::unique_ptr<colmap_feature_writer> create(const std::string& target, bool replace,
                                                         std::string& error);
    // Removes the temporary file unless finish() succeeded.
    ~colmap_feature_writer();
    colmap_feature_writer(const colmap_feature_writer&) = delete;
    colmap_feature_writer& operator=(const colmap_feature_writer&) = delete;

    // One image with a camera of its own (COLMAP's default), its keypoints in
    // key-file pixels (x, y, scale, orientation; stored as COLMAP's affine
    // shape) and descriptors, 128 bytes a keypoint. Image ids follow the order
    // of the calls: 1, 2, ...
    bool add_image(const std::string& name, const colmap_new_camera& camera, const feature_set& keypoints,
                   const std::vector<std::uint8_t>& descriptors, std::string& error);

    // Commits, syncs and moves the database into place.
    bool finish(std::string& error);

private:
    colmap_feature_writer(const std::string& target, const std::string& temporary, bool replace);

    std::string target_;
    std::string temporary_;
    bool replace_;
    std::unique_ptr<colmap_database> db_;
    std::unique_ptr<colmap_transaction> transaction_;
    std::int64_t next_id_ = 1;
    bool finished_ = false;
};
