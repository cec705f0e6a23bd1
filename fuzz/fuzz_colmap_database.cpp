// A whole COLMAP database file: the bytes are written to a file that the
// module opens and reads as a run does (schema, images with the shapes of
// their rows, cameras, each image's keypoints and its key file, each pair's
// matches and geometry), and then writes matches into. SQLite refuses most
// mutations; the seeds are small real databases, so that many stay
// databases. Every refusal is one line naming the file; nothing crashes,
// hangs or leaks.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "colmap/colmap_database.h"
#include "colmap/colmap_features.h"
#include "colmap/colmap_key_export.h"
#include "colmap/colmap_matches.h"
#include "colmap_fuzz_checks.h"
#include "fuzz_support.h"
#include "io/input_files.h"

namespace {

// Images and pairs read per input: enough for the seeds, bounded for speed.
constexpr std::size_t max_images = 6;

struct scratch : scratch_file {
    scratch() : scratch_file("fuzz-colmapdb", "fuzz.db") {}
    // The file and whatever SQLite left beside it (a journal, a WAL and its index).
    void clear() const {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
    }
};

// Reads what a run reads; the matches found, for writing back.
std::vector<colmap_pair> read_all(const colmap_database& db, std::vector<colmap_image>& images) {
    const std::string& path = db.path();
    std::string error;
    std::vector<colmap_pair> found_pairs;
    std::vector<colmap_camera> cameras;
    if (!read_colmap_cameras(db, cameras, error)) check_error(error, path);
    for (const colmap_camera& c : cameras) {
        std::array<double, 9> K;
        if (colmap_calibration(c, K) && !std::all_of(K.begin(), K.end(), [](double v) { return std::isfinite(v); }))
            std::abort();
    }
    error.clear();
    if (!read_colmap_images(db, images, error)) {
        check_error(error, path);
        return found_pairs;
    }
    if (images.size() > max_images) images.resize(max_images);
    for (const colmap_image& image : images) {
        feature_set feats;
        error.clear();
        if (!read_colmap_features(db, image, feats, error)) {
            check_error(error, path);
            continue;
        }
        if (feats.size() != static_cast<std::size_t>(image.n_keypoints)) std::abort();
        check_key_file(feats);
    }
    for (std::size_t a = 0; a < images.size(); ++a)
        for (std::size_t b = a + 1; b < images.size(); ++b) {
            colmap_pair pair;
            pair.image_id1 = images[a].image_id;
            pair.image_id2 = images[b].image_id;
            bool found = false;
            error.clear();
            if (!read_colmap_matches(db, pair.image_id1, pair.image_id2, pair.matches, found, error))
                check_error(error, path);
            colmap_two_view_geometry g;
            bool has_geometry = false;
            error.clear();
            if (!read_colmap_two_view_geometry(db, pair.image_id1, pair.image_id2, g, has_geometry, error))
                check_error(error, path);
            if (has_geometry) pair.geometry = g;
            if (found || has_geometry) found_pairs.push_back(pair);
        }
    std::int64_t n_pairs = 0;
    error.clear();
    if (!count_colmap_matched_pairs(db, n_pairs, error)) check_error(error, path);
    return found_pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const scratch dir;
    const std::string& path = dir.path;
    dir.clear();
    {
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out.flush()) std::abort();
    }

    std::vector<colmap_image> images;
    std::vector<colmap_pair> pairs;
    {
        std::string error;
        const std::unique_ptr<colmap_database> db = colmap_database::open(path, colmap_access::read_only, error);
        if (!db) {
            check_error(error, path);
            return 0;
        }
        pairs = read_all(*db, images);
    }

    // The pairs found, written back in place of all the database holds, as a
    // run with --overwrite does; or, without any, a match of the first two images.
    if (pairs.empty() && images.size() >= 2) {
        colmap_pair p;
        p.image_id1 = images[1].image_id;
        p.image_id2 = images[0].image_id;
        if (images[0].n_keypoints > 0 && images[1].n_keypoints > 0) p.matches = {{0, 0}};
        pairs.push_back(p);
    }
    std::string error;
    const std::unique_ptr<colmap_database> db = colmap_database::open(path, colmap_access::read_write, error);
    if (!db) {
        check_error(error, path);
        return 0;
    }
    if (!write_colmap_matches(*db, pairs, colmap_existing_matches::replace, error)) check_error(error, path);
    return 0;
}
