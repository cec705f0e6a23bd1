#include "collection/colmap_io.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include <sqlite3.h>

#include "colmap/colmap_matches.h"

namespace {

typedef std::array<double, 9> mat3;

mat3 product(const mat3& a, const mat3& b) {
    mat3 c{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            for (int col = 0; col < 3; ++col) c[3 * r + col] += a[3 * r + k] * b[3 * k + col];
    return c;
}

mat3 transposed(const mat3& a) {
    return {{a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}};
}

// A calibration is upper triangular with a positive diagonal: its inverse
// by back substitution, exact where the entries allow.
mat3 inverse_calibration(const mat3& K) {
    const double fx = K[0], s = K[1], cx = K[2], fy = K[4], cy = K[5];
    return {{1 / fx, -s / (fx * fy), (s * cy - cx * fy) / (fx * fy), 0, 1 / fy, -cy / fy, 0, 0, 1}};
}

// The pair's model as COLMAP stores it; F beside E, in pixels, as COLMAP's
// own verification leaves both.
colmap_two_view_geometry colmap_geometry(const two_view_model& model, const match_group& inliers, const mat3& K1,
                                         const mat3& K2) {
    colmap_two_view_geometry g;
    g.inliers = inliers;
    mat3 M;
    std::copy(model.matrix, model.matrix + 9, M.begin());
    switch (model.kind) {
    case two_view_model::essential:
        g.config = static_cast<two_view_config>(model.colmap_config);
        g.E = M;
        g.F = product(product(transposed(inverse_calibration(K2)), M), inverse_calibration(K1));
        break;
    case two_view_model::homography:
        g.config = static_cast<two_view_config>(model.colmap_config);
        g.H = M;
        break;
    default:
        g.config = static_cast<two_view_config>(model.colmap_config);
        g.F = M;
        break;
    }
    return g;
}

}  // namespace

bool colmap_run_database::open(const match_settings& s, std::string& error) {
    path_ = s.colmap_database;
    db_ = colmap_database::open(path_, colmap_access::read_write, error);
    if (!db_) return false;
    // SQLite opens a file it may not write read-only without a word; the
    // write at the end would fail after all the matching.
    if (sqlite3_db_readonly(db_->handle(), "main") != 0) {
        error = path_ + ": the database cannot be written (read-only file or folder)";
        return false;
    }
    std::int64_t existing = 0;
    if (!count_colmap_matched_pairs(*db_, existing, error)) return false;
    if (existing > 0 && !s.overwrite) {
        std::ostringstream ss;
        ss << path_ << ": the database already has matches for " << existing
           << (existing == 1 ? " image pair" : " image pairs") << "; rerun with --overwrite to replace them";
        error = ss.str();
        return false;
    }
    if (!read_colmap_images(*db_, images_, error) || !read_colmap_cameras(*db_, cameras_, error)) return false;
    for (const colmap_image& image : images_)
        if (has_control_character(image.name)) {
            error = path_ + ": image " + std::to_string(image.image_id) +
                    ": its name holds a control character, which no list or pair file can name";
            return false;
        }
    // prior_focal_length is COLMAP's, but not a column the module needs: a
    // database without it simply has no trusted focal lengths.
    colmap_statement trusted(*db_, "SELECT camera_id FROM cameras WHERE prior_focal_length != 0 ORDER BY camera_id");
    if (trusted.ok())
        while (trusted.step() == colmap_statement::step_result::row) trusted_focal_.push_back(trusted.column_int64(0));
    return true;
}

bool colmap_run_database::load_images(image_list& list, image_store& store, std::ostream& err, std::string& error) {
    for (const colmap_image& image : images_) {
        if (image.n_keypoints == 0) {
            err << "[SKIP] " << path_ << ": image " << image.image_id << " (" << image.name << ") has no keypoints"
                << std::endl;
            list.skipped.push_back(image.name);
            list.skipped_why = "has no keypoints in the database (the image was skipped)";
            continue;
        }
        feature_set feats;
        if (!read_colmap_features(*db_, image, feats, error)) return false;
        store.add(compress_keypoints(feats));
        list.images.push_back(list_entry{image.name, std::string(), std::string()});
        run_images_.push_back(&image);
    }
    return true;
}

bool colmap_run_database::find_listed_images(const image_list& list, const image_store& store, std::string& error) {
    std::vector<std::string> names;
    // Only the counts are compared: keypoints without content stand in for
    // the key files' so that a large list is not expanded all at once.
    std::vector<feature_set> counts;
    for (std::size_t k = 0; k < list.images.size(); ++k) {
        names.push_back(list.images[k].name);
        counts.emplace_back(store.keypoint_count(static_cast<int>(k)));
    }
    std::vector<std::int64_t> ids;
    if (!colmap_image_ids_by_name(*db_, images_, names, counts, ids, error)) return false;
    run_images_.clear();
    for (std::int64_t id : ids) {
        // images_ is in ascending image_id order.
        const auto at = std::lower_bound(images_.begin(), images_.end(), id,
                                         [](const colmap_image& image, std::int64_t v) { return image.image_id < v; });
        run_images_.push_back(&*at);
    }
    return true;
}

std::vector<image_calibration> colmap_run_database::calibrations(const match_settings& s) const {
    std::vector<image_calibration> cals(run_images_.size());
    // A camera's known focal length serves the verification even without a filter.
    if (!s.filter && !s.verify) return cals;
    for (std::size_t k = 0; k < cals.size(); ++k) {
        image_calibration& c = cals[k];
        if (s.calibration_given) {
            c.K = pinhole_calibration(s.focal, s.cx, s.cy);
            c.source = "given";
            c.known = true;
            continue;
        }
        const colmap_camera* camera = find_colmap_camera(cameras_, run_images_[k]->camera_id);
        std::array<double, 9> K{};
        if (camera && colmap_calibration(*camera, K)) {
            c.K = K;
            c.source = "camera " + std::to_string(camera->camera_id);
            c.known = std::binary_search(trusted_focal_.begin(), trusted_focal_.end(), camera->camera_id);
        } else if (camera && camera->width > 0 && camera->height > 0 && camera->width <= 1000000 &&
                   camera->height <= 1000000) {
            // A camera model that is not a pinhole (fisheye and the like): its size.
            c.K = guessed_calibration(static_cast<int>(camera->width), static_cast<int>(camera->height));
            c.source = "camera " + std::to_string(camera->camera_id) + " size";
        } else {
            c.K = guessed_calibration(1, 1);
            c.source = "no camera";
        }
    }
    // Without a filter only known calibrations matter; guesses are left out
    // of the run (and of its fingerprint).
    if (!s.filter)
        for (image_calibration& c : cals)
            if (!c.known) c = image_calibration();
    return cals;
}

bool colmap_run_database::write(const std::vector<image_pair>& pairs, run_journal& journal,
                                const std::vector<image_calibration>& calibrations, bool overwrite, written& counts,
                                std::string& error) {
    colmap_match_writer writer(*db_);
    if (!writer.begin(overwrite ? colmap_existing_matches::replace : colmap_existing_matches::refuse, error)) {
        std::string ignored;
        if (!overwrite) count_colmap_matched_pairs(*db_, counts.found_meanwhile, ignored);
        return false;
    }
    journal_record record;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // A pair the memory budget refused has no record, and no matches.
        if (!journal.finished(k)) continue;
        if (!journal.read(k, record, error)) return false;
        if (record.matches.empty()) continue;
        const image_pair p = record.pair;
        colmap_pair pair;
        pair.image_id1 = run_images_[p.i]->image_id;
        pair.image_id2 = run_images_[p.j]->image_id;
        pair.matches = record.matches;
        if (record.model.kind != two_view_model::none)
            pair.geometry = colmap_geometry(record.model, record.matches, calibrations[p.i].K, calibrations[p.j].K);
        if (!writer.add(pair, error)) return false;
    }
    if (!writer.commit(error)) return false;
    counts.matches = writer.n_matches_rows();
    counts.geometries = writer.n_geometry_rows();
    return true;
}
