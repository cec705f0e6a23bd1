// Images, cameras, keypoints and descriptors of a COLMAP database, as the
// matcher's feature sets and calibrations.
//
// Pixel convention: COLMAP puts the image's upper-left corner at (0, 0), so
// the first pixel's centre is (0.5, 0.5); key files put pixel centres on
// integers. Reading subtracts 0.5 from x, y and the principal point; writing
// adds it. Orientations carry the same sign in both (both have y pointing down).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "colmap/colmap_database.h"
#include "io/match_types.h"

// COLMAP's descriptor length and its three keypoint layouts.
constexpr int colmap_descriptor_length = 128;
constexpr int colmap_keypoint_xy = 2;      // x, y
constexpr int colmap_keypoint_scaled = 4;  // x, y, scale, orientation
constexpr int colmap_keypoint_affine = 6;  // x, y, a11, a12, a21, a22

struct colmap_image {
    std::int64_t image_id = 0;
    std::string name;  // relative to COLMAP's image folder
    std::int64_t camera_id = 0;
    int n_keypoints = 0;       // 0 when the image has no keypoints row
    int keypoint_columns = 0;  // 2, 4 or 6; 0 when it has no keypoints
};

// All images by ascending image_id: the image order of a run on the database,
// so its pairs (i, j), i < j, always have image_id(i) < image_id(j). Checks the
// shape of every image's keypoint and descriptor rows (row counts, column
// counts, blob sizes) without reading the blobs, so a database that cannot be
// matched is refused before any work.
bool read_colmap_images(const colmap_database& db, std::vector<colmap_image>& images, std::string& error);

struct colmap_camera {
    std::int64_t camera_id = 0;
    int model = 0;  // COLMAP's camera model id
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<double> params;  // COLMAP's pixels (corner at 0, 0)
};

// All cameras by ascending camera_id; the parameter count of every model this
// module knows is checked.
bool read_colmap_cameras(const colmap_database& db, std::vector<colmap_camera>& cameras, std::string& error);

// The pinhole part of the camera as a 3 x 3 calibration in key-file pixels,
// row order: SIMPLE_PINHOLE, SIMPLE_RADIAL, RADIAL (f, cx, cy), PINHOLE,
// OPENCV, FULL_OPENCV (fx, fy, cx, cy). Distortion is left out. False for the
// other models (fisheye and the like), whose parameters are not a pinhole.
bool colmap_calibration(const colmap_camera& camera, std::array<double, 9>& K);

// The camera of that id among cameras, or null.
const colmap_camera* find_colmap_camera(const std::vector<colmap_camera>& cameras, std::int64_t camera_id);

// The image's keypoints with their descriptors, index = row: exactly the
// image's n_keypoints of them, or a refusal.
bool read_colmap_features(const colmap_database& db, const colmap_image& image, feature_set& feats,
                          std::string& error);

// Key-file position from COLMAP's and back, exactly: both sums are formed in
// double and rounded once to float.
inline float position_from_colmap(float v) { return static_cast<float>(static_cast<double>(v) - 0.5); }
inline float position_to_colmap(float v) { return static_cast<float>(static_cast<double>(v) + 0.5); }

// Blob layouts. The decoders check that the blob holds rows x cols values of
// the layout before they allocate anything, and set `what` when it does not.
bool decode_colmap_keypoints(const void* data, std::size_t bytes, std::int64_t rows, std::int64_t cols,
                             feature_set& feats, std::string& what);
// Fills the descr of feats, which holds `rows` keypoints already.
bool decode_colmap_descriptors(const void* data, std::size_t bytes, std::int64_t rows, std::int64_t cols,
                               feature_set& feats, std::string& what);
// rows x cols float32 (cols 2, 4 or 6), positions moved to COLMAP's convention.
std::vector<unsigned char> encode_colmap_keypoints(const feature_set& feats, int cols);
// rows x 128 uint8; refuses descriptors of another length or values that are
// not integers in 0..255.
bool encode_colmap_descriptors(const feature_set& feats, std::vector<unsigned char>& blob, std::string& what);

// Images given by name (a list's names, which must be the database's names)
// with keypoints from elsewhere (key files): image_ids[k] is the id of
// names[k]. Refuses a name the database lacks, and a keypoint count that
// differs from the database's, since match indices must address the
// database's keypoints.
bool colmap_image_ids_by_name(const colmap_database& db, const std::vector<colmap_image>& images,
                              const std::vector<std::string>& names, const std::vector<feature_set>& feats,
                              std::vector<std::int64_t>& image_ids, std::string& error);
