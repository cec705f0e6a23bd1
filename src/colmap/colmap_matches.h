// Matches and verified two-view geometries in a COLMAP database.
//
// COLMAP keeps one row per unordered image pair under pair_id = id1 *
// 2147483647 + id2 with id1 < id2 (image ids), and its blobs index the
// keypoints of id1 in column 0. A pair given the other way round has its
// columns swapped and its geometry inverted on the way in, and back on the
// way out, so callers always speak in their own pair order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "colmap/colmap_database.h"
#include "io/match_types.h"

constexpr std::int64_t colmap_pair_id_factor = 2147483647;

// Either order of the two ids gives the same pair id.
std::int64_t colmap_pair_id(std::int64_t image_id1, std::int64_t image_id2);
// The pair's ids, image_id1 < image_id2.
void colmap_pair_image_ids(std::int64_t pair_id, std::int64_t& image_id1, std::int64_t& image_id2);

// COLMAP's two-view configuration codes; its mapper uses the pairs of
// calibrated .. planar_or_panoramic.
enum class two_view_config : int {
    undefined = 0,
    degenerate = 1,
    calibrated = 2,    // E (and F) known
    uncalibrated = 3,  // F known
    planar = 4,        // H, with a baseline
    panoramic = 5,     // H, pure rotation
    planar_or_panoramic = 6,
    watermark = 7,
    multiple = 8,
};

// A verified geometry of a pair, in key-file pixels (pixel centres on
// integers) and in the pair's own order: x2' F x1 = 0, x2 ~ H x1, x2 = R x1 + t
// with R the rotation of qvec (w, x, y, z). Unknown matrices and poses are
// zero, which is what COLMAP itself stores for them.
struct colmap_two_view_geometry {
    two_view_config config = two_view_config::uncalibrated;
    match_group inliers;  // first: keypoint of the pair's first image
    std::array<double, 9> F{};
    std::array<double, 9> E{};
    std::array<double, 9> H{};
    std::array<double, 4> qvec{};
    std::array<double, 3> tvec{};
};

// One pair to write. The two ids may come in either order.
struct colmap_pair {
    std::int64_t image_id1 = 0;
    std::int64_t image_id2 = 0;
    match_group matches;  // first: keypoint of image_id1, second: of image_id2
    boost::optional<colmap_two_view_geometry> geometry;
};

// How many image pairs have a row in matches or in two_view_geometries.
bool count_colmap_matched_pairs(const colmap_database& db, std::int64_t& n_pairs, std::string& error);

// What a write does with the pairs the database already holds: refuse to
// write, naming how many there are, or drop all of them first, so that the
// database then holds this run's pairs and no stale ones beside them.
enum class colmap_existing_matches { refuse, replace };

// Writes pairs in one transaction: all of them land at commit, or, on any
// failure or when the writer goes away uncommitted, none, and the database
// is as it was.
class colmap_match_writer {
public:
    explicit colmap_match_writer(colmap_database& db);
    ~colmap_match_writer();
    colmap_match_writer(const colmap_match_writer&) = delete;
    colmap_match_writer& operator=(const colmap_match_writer&) = delete;

    // Takes the write lock, reads the images' keypoint counts and deals with
    // the existing pairs as asked.
    bool begin(colmap_existing_matches existing, std::string& error);
    // A matches row when the pair has matches, a two_view_geometries row when
    // it has a geometry; nothing for a pair with neither. Refuses unknown image
    // ids, keypoint indices beyond an image's keypoints, a pair written twice,
    // numbers that are not finite; a refusal rolls everything back.
    bool add(const colmap_pair& pair, std::string& error);
    bool commit(std::string& error);
    // Pairs with matches and geometries written so far.
    std::int64_t n_matches_rows() const { return n_matches_rows_; }
    std::int64_t n_geometry_rows() const { return n_geometry_rows_; }

private:
    struct statements;
    colmap_database& db_;
    colmap_transaction transaction_;
    std::unique_ptr<statements> statements_;
    std::vector<std::pair<std::int64_t, int>> keypoint_counts_;  // by image id
    std::int64_t n_matches_rows_ = 0;
    std::int64_t n_geometry_rows_ = 0;
    bool failed_ = false;
};

// All pairs through one writer.
bool write_colmap_matches(colmap_database& db, const std::vector<colmap_pair>& pairs,
                          colmap_existing_matches existing, std::string& error);

// The stored matches of a pair, in the order (image_id1, image_id2) asked for;
// found is false when the pair has no row.
bool read_colmap_matches(const colmap_database& db, std::int64_t image_id1, std::int64_t image_id2,
                         match_group& matches, bool& found, std::string& error);

// The stored geometry of a pair, converted to key-file pixels and to the order
// asked for; blobs that are NULL read as zero.
bool read_colmap_two_view_geometry(const colmap_database& db, std::int64_t image_id1, std::int64_t image_id2,
                                   colmap_two_view_geometry& geometry, bool& found, std::string& error);
