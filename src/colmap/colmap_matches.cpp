/*
 * Stores and loads image-pair matches and two-view geometries as SQLite rows, converting between
 * the caller's conventions and COLMAP's. Writing goes through begin, then add for each pair, then
 * commit, in one transaction: begin loads the keypoint counts that add checks indices against, and
 * the prepared statements it leaves behind are also the sign that writing is allowed. On the way
 * in a geometry is shifted to COLMAP's pixels and then reversed if its ids descend; on the way out
 * the shift is undone and the same reversal applied. The read functions treat a pair without a row
 * as success with found false.
 */
#include "colmap/colmap_matches.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>

namespace {

// Row-major: element (i, j) is at 3 * i + j, the layout the F, E and H blobs are copied in.
typedef std::array<double, 9> mat3;

mat3 product(const mat3& a, const mat3& b) {
    mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += a[3 * i + k] * b[3 * k + j];
            r[3 * i + j] = s;
        }
    return r;
}

mat3 transposed(const mat3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }

// Exact comparison on purpose: all zeros is the marker for an unknown matrix or pose, so even a
// tiny nonzero entry counts as known.
bool is_zero(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (v[k] != 0.0) return false;
    return true;
}

bool all_finite(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// False when a is singular.
bool inverted(const mat3& a, mat3& inv) {
    // The cofactors of the first row serve twice, for the determinant and as the first column of
    // the inverse.
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    // Written as a negated test so that a NaN determinant is refused along with zero. There is no
    // tolerance: a nearly singular matrix passes here and fails below only if a division
    // overflows.
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    inv = {c00 / det,
           (a[2] * a[7] - a[1] * a[8]) / det,
           (a[1] * a[5] - a[2] * a[4]) / det,
           c01 / det,
           (a[0] * a[8] - a[2] * a[6]) / det,
           (a[2] * a[3] - a[0] * a[5]) / det,
           c02 / det,
           (a[1] * a[6] - a[0] * a[7]) / det,
           (a[0] * a[4] - a[1] * a[3]) / det};
    return all_finite(inv.data(), 9);
}

// Key-file pixels from COLMAP's: x_key = to_key * x_colmap; from_key undoes it.
const mat3 to_key = {1.0, 0.0, -0.5, 0.0, 1.0, -0.5, 0.0, 0.0, 1.0};
// Example: a keypoint at 0, 0 in key-file pixels is at 0.5, 0.5 in COLMAP's, because from_key adds
// half a pixel to each coordinate and to_key subtracts it.
const mat3 from_key = {1.0, 0.0, 0.5, 0.0, 1.0, 0.5, 0.0, 0.0, 1.0};

// Relies on the enum codes running from 0 to multiple without gaps; a code added after multiple is
// refused until the bound moves.
bool is_known_config(int config) { return config >= 0 && config <= static_cast<int>(two_view_config::multiple); }

// x2 = R x1 + t turned into x1 = R' x2 + t'. A zero quaternion stands for an
// unknown pose and stays so.
void invert_pose(std::array<double, 4>& q, std::array<double, 3>& t) {
    // Dividing by the zero norm would fill the pose with NaN, so the unknown pose must leave here.
    if (is_zero(q.data(), 4)) return;
    // Normalising first makes R a true rotation, whose inverse is its transpose, even when the
    // given quaternion is not of unit length. The result is therefore a unit quaternion.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
    const mat3 R = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                    2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                    2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
    // The loop overwrites t while each component still needs the whole old vector. Example: a
    // quarter turn about z has R = (0 -1 0, 1 0 0, 0 0 1); with t = (1, 0, 0) the new t is -R't =
    // (0, 1, 0).
    const std::array<double, 3> t0 = t;
    for (int i = 0; i < 3; ++i) t[i] = -(R[i] * t0[0] + R[3 + i] * t0[1] + R[6 + i] * t0[2]);
    q = {w, -x, -y, -z};
}

// The same geometry seen from the other image first.
bool swap_images(colmap_two_view_geometry& g) {
    // Everything in g must turn together. Transposing x2' F x1 = 0 gives x1' F' x2 = 0, so F and E
    // need only a transpose, while H maps points and needs a true inverse. On a false return g is
    // half converted and must be dropped.
    for (feature_match_track& m : g.inliers) std::swap(m.first, m.second);
    g.F = transposed(g.F);
    g.E = transposed(g.E);
    // A zero H means unknown and has no inverse; without this test each swapped pair lacking a
    // homography would be refused as singular.
    if (!is_zero(g.H.data(), 9)) {
        mat3 inv;
        if (!inverted(g.H, inv)) return false;
        g.H = inv;
    }
    invert_pose(g.qvec, g.tvec);
    return true;
}

// Packs each match as two uint32 in the machine's byte order, 8 bytes a match. The casts need
// indices that are not negative, which index_problem has established before add calls this.
std::vector<unsigned char> match_blob(const match_group& matches, bool swapped) {
    std::vector<unsigned char> blob(matches.size() * 2 * sizeof(std::uint32_t));
    unsigned char* at = blob.data();
    for (const feature_match_track& m : matches) {
        const std::uint32_t v[2] = {static_cast<std::uint32_t>(swapped ? m.second : m.first),
                                    static_cast<std::uint32_t>(swapped ? m.first : m.second)};
        std::memcpy(at, v, sizeof v);
        at += sizeof v;
    }
    return blob;
}

std::string pair_label(std::int64_t id1, std::int64_t id2) {
    std::ostringstream ss;
    ss << "pair of images " << id1 << " and " << id2;
    return ss.str();
}

// Indices of a pair's first and second image, checked against their counts.
std::string index_problem(const match_group& matches, int n1, int n2, const char* which) {
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const feature_match_track& m = matches[k];
        if (m.first < 0 || m.first >= n1 || m.second < 0 || m.second >= n2) {
            std::ostringstream ss;
            ss << which << " " << k << " (" << m.first << ", " << m.second << ") is outside the images' " << n1
               << " and " << n2 << " keypoints";
            return ss.str();
        }
    }
    return std::string();
}

// rows x 2 uint32 from a blob whose shape has been read with it.
bool decode_match_blob(const colmap_statement& s, int rows_col, int cols_col, int data_col, match_group& out,
                       std::string& what) {
    out.clear();
    // SQLite columns can hold any type and would convert text to a number silently, so the stored
    // type is tested before the value is used.
    if (s.column_type(rows_col) != SQLITE_INTEGER || s.column_type(cols_col) != SQLITE_INTEGER) {
        what = "rows or cols is not an integer";
        return false;
    }
    const std::int64_t rows = s.column_int64(rows_col), cols = s.column_int64(cols_col);
    const void* data = s.column_blob(data_col);
    const std::size_t bytes = s.column_bytes(data_col);
    if (rows < 0 || rows > INT_MAX) {
        what = "rows " + std::to_string(rows) + " is out of range";
        return false;
    }
    // An empty match list is accepted whatever cols says and whether data is NULL or a blob of no
    // bytes.
    if (rows == 0 && bytes == 0) return true;
    if (cols != 2) {
        what = "match blob of " + std::to_string(cols) + " columns, not 2";
        return false;
    }
    // Must come before the copy loop, which trusts rows: 5 matches need exactly 40 bytes. The
    // earlier limit on rows keeps rows * 8 from overflowing.
    if (static_cast<std::int64_t>(bytes) != rows * 8) {
        what = "match blob holds " + std::to_string(bytes) + " bytes, not " + std::to_string(rows) + " x 2 x 4";
        return false;
    }
    out.resize(static_cast<std::size_t>(rows));
    const unsigned char* at = static_cast<const unsigned char*>(data);
    for (std::int64_t k = 0; k < rows; ++k) {
        std::uint32_t v[2];
        // Copied rather than read through a cast pointer, since a blob need not be aligned for
        // uint32.
        std::memcpy(v, at + k * 8, 8);
        // feature_match_track is built from ints here, so 2147483647 is the largest index that
        // survives the cast; a larger one would turn negative.
        if (v[0] > static_cast<std::uint32_t>(INT32_MAX) || v[1] > static_cast<std::uint32_t>(INT32_MAX)) {
            what = "match " + std::to_string(k) + " has a keypoint index beyond 2^31";
            out.clear();
            return false;
        }
        out[static_cast<std::size_t>(k)] = feature_match_track(static_cast<int>(v[0]), static_cast<int>(v[1]));
    }
    return true;
}

template <std::size_t N>
bool decode_doubles(const colmap_statement& s, int col, std::array<double, N>& out, std::string& what,
                    const char* name) {
    // NULL reads as zeros, the marker for unknown. Anything else must be a blob of the exact size,
    // such as 72 bytes for F or 32 for qvec.
    out.fill(0.0);
    if (s.column_type(col) == SQLITE_NULL) return true;
    const void* data = s.column_blob(col);
    const std::size_t bytes = s.column_bytes(col);
    if (s.column_type(col) != SQLITE_BLOB || bytes != N * sizeof(double)) {
        what = std::string(name) + " is not a blob of " + std::to_string(N) + " float64";
        return false;
    }
    std::memcpy(out.data(), data, bytes);
    return true;
}

}  // namespace

std::int64_t colmap_pair_id(std::int64_t image_id1, std::int64_t image_id2) {
    // The parameters are copies, so the caller's ids keep their order. Example: ids 3 and 1 become
    // 1 and 3, giving 1 * 2147483647 + 3 = 2147483650.
    if (image_id1 > image_id2) std::swap(image_id1, image_id2);
    return image_id1 * colmap_pair_id_factor + image_id2;
}

void colmap_pair_image_ids(std::int64_t pair_id, std::int64_t& image_id1, std::int64_t& image_id2) {
    // Undoes the example above: 2147483650 % 2147483647 is 3, and (2147483650 - 3) / 2147483647 is
    // 1. This holds only for ids from 0 to below the factor, since a larger second id would carry
    // into the first.
    image_id2 = pair_id % colmap_pair_id_factor;
    image_id1 = (pair_id - image_id2) / colmap_pair_id_factor;
}

bool count_colmap_matched_pairs(const colmap_database& db, std::int64_t& n_pairs, std::string& error) {
    n_pairs = 0;
    // UNION drops duplicates, so a pair with a row in both tables counts once.
    colmap_statement s(db,
                       "SELECT COUNT(*) FROM (SELECT pair_id FROM matches UNION SELECT pair_id FROM "
                       "two_view_geometries)");
    if (!s.ok() || s.step() != colmap_statement::step_result::row) {
        error = db.failure("cannot count the matched pairs");
        return false;
    }
    n_pairs = s.column_int64(0);
    return true;
}

// The two inserts, prepared once and reused for every pair. As cols is the literal 2 in the SQL,
// it takes no parameter number: rows is 2, data 3 and config 4. Parameters count from 1, whereas
// result columns count from 0.
struct colmap_match_writer::statements {
    explicit statements(const colmap_database& db)
        : matches(db, "INSERT INTO matches (pair_id, rows, cols, data) VALUES (?, ?, 2, ?)"),
          geometry(db,
                   "INSERT INTO two_view_geometries (pair_id, rows, cols, data, config, F, E, H, qvec, tvec)"
                   " VALUES (?, ?, 2, ?, ?, ?, ?, ?, ?, ?)") {}
    colmap_statement matches;
    colmap_statement geometry;
};

colmap_match_writer::colmap_match_writer(colmap_database& db) : db_(db), transaction_(db) {}

colmap_match_writer::~colmap_match_writer() = default;

bool colmap_match_writer::begin(colmap_existing_matches existing, std::string& error) {
    // The transaction opens before anything is read, so the keypoint counts and the check for
    // existing pairs belong to the same transaction as the inserts. Each later failure rolls it
    // back before returning.
    if (!transaction_.begin(error)) return false;
    {
        // The LEFT JOIN keeps images without a keypoints row. ORDER BY is required as well: add
        // finds counts by binary search. The block around this statement destroys it before the
        // deletes run.
        colmap_statement s(db_,
                           "SELECT i.image_id, k.rows FROM images AS i LEFT JOIN keypoints AS k"
                           " ON k.image_id = i.image_id ORDER BY i.image_id");
        if (!s.ok()) {
            error = db_.failure("cannot read the images");
            transaction_.rollback();
            return false;
        }
        keypoint_counts_.clear();
        colmap_statement::step_result r;
        while ((r = s.step()) == colmap_statement::step_result::row) {
            // An image without keypoints gets the count 0, which stays distinct from an unknown
            // image: a pair naming it may be added, but any match index for it is refused.
            const std::int64_t rows = s.column_type(1) == SQLITE_INTEGER ? s.column_int64(1) : 0;
            keypoint_counts_.emplace_back(s.column_int64(0), static_cast<int>(std::clamp<std::int64_t>(rows, 0, INT_MAX)));
        }
        if (r == colmap_statement::step_result::error) {
            error = db_.failure("cannot read the images");
            transaction_.rollback();
            return false;
        }
    }
    std::int64_t n_existing = 0;
    if (!count_colmap_matched_pairs(db_, n_existing, error)) {
        transaction_.rollback();
        return false;
    }
    if (n_existing > 0 && existing == colmap_existing_matches::refuse) {
        std::ostringstream ss;
        ss << db_.path() << ": the database already has matches for " << n_existing
           << (n_existing == 1 ? " image pair" : " image pairs") << "; they are replaced only when asked to overwrite";
        error = ss.str();
        transaction_.rollback();
        return false;
    }
    // The deletes are part of the transaction, so if a later add fails the old pairs come back.
    if (n_existing > 0 &&
        (sqlite3_exec(db_.handle(), "DELETE FROM matches", nullptr, nullptr, nullptr) != SQLITE_OK ||
         sqlite3_exec(db_.handle(), "DELETE FROM two_view_geometries", nullptr, nullptr, nullptr) != SQLITE_OK)) {
        error = db_.failure("cannot remove the existing matches");
        transaction_.rollback();
        return false;
    }
    statements_.reset(new statements(db_));
    if (!statements_->matches.ok() || !statements_->geometry.ok()) {
        error = db_.failure("cannot prepare the match statements");
        statements_.reset();
        transaction_.rollback();
        return false;
    }
    failed_ = false;
    return true;
}

bool colmap_match_writer::add(const colmap_pair& pair, std::string& error) {
    // The one way out for a refusal. The statements go before the rollback, and as add and commit
    // both test statements_ and failed_, nothing more can be written until begin succeeds again.
    const auto fail = [&](const std::string& message) {
        error = message;
        failed_ = true;
        statements_.reset();
        transaction_.rollback();
        return false;
    };
    if (!statements_ || failed_) return fail(db_.path() + ": the match writer has not begun or has failed");
    const std::string label = db_.path() + ": " + pair_label(pair.image_id1, pair.image_id2) + ": ";
    const auto count_of = [this](std::int64_t id) {
        // INT_MIN sorts before any count, so the search lands on the entry with this id if there
        // is one. An id not found gives -1, which cannot be mistaken for an image with 0
        // keypoints.
        const auto it = std::lower_bound(keypoint_counts_.begin(), keypoint_counts_.end(),
                                         std::make_pair(id, INT_MIN));
        return it != keypoint_counts_.end() && it->first == id ? it->second : -1;
    };
    const int n1 = count_of(pair.image_id1), n2 = count_of(pair.image_id2);
    if (n1 < 0 || n2 < 0) return fail(label + "no such image in the database");
    if (pair.image_id1 == pair.image_id2) return fail(label + "an image cannot be paired with itself");

    std::string problem = index_problem(pair.matches, n1, n2, "match");
    if (!problem.empty()) return fail(label + problem);

    // COLMAP's column 0 belongs to the lower image id.
    const bool swapped = pair.image_id1 > pair.image_id2;
    const std::int64_t pair_id = colmap_pair_id(pair.image_id1, pair.image_id2);
    // The error code and message are taken from the connection before fail runs, because the
    // rollback could replace them. As begin has left no old pairs, a key conflict means this run
    // gave the pair twice, perhaps once as (1, 3) and once as (3, 1), which share a pair id.
    const auto insert_failed = [&](const char* table) {
        const int code = sqlite3_extended_errcode(db_.handle());
        if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE)
            return fail(label + "written twice");
        return fail(db_.failure(std::string("cannot write ") + table + " of " +
                                pair_label(pair.image_id1, pair.image_id2)));
    };

    if (!pair.matches.empty()) {
        const std::vector<unsigned char> blob = match_blob(pair.matches, swapped);
        colmap_statement& s = statements_->matches;
        // The statement was stepped for the previous pair and must be reset before new values can
        // be bound.
        s.reset();
        // A bind that fails (a blob beyond SQLite's size limit) must not leave NULL in place of the data.
        const bool bound = s.bind_int64(1, pair_id) &&
                           s.bind_int64(2, static_cast<std::int64_t>(pair.matches.size())) &&
                           s.bind_blob(3, blob.data(), blob.size());
        if (!bound || s.step() != colmap_statement::step_result::done) return insert_failed("the matches");
        ++n_matches_rows_;
    }

    // A refusal from here on may come after the matches row was inserted; the rollback in fail
    // takes that row out too.
    if (pair.geometry) {
        // A copy, because the pair is const and the conversion below rewrites the geometry.
        colmap_two_view_geometry g = *pair.geometry;
        if (!is_known_config(static_cast<int>(g.config)))
            return fail(label + "two-view configuration " + std::to_string(static_cast<int>(g.config)) +
                        " is not one of COLMAP's 0..8");
        problem = index_problem(g.inliers, n1, n2, "inlier");
        if (!problem.empty()) return fail(label + problem);
        if (!all_finite(g.F.data(), 9) || !all_finite(g.E.data(), 9) || !all_finite(g.H.data(), 9) ||
            !all_finite(g.qvec.data(), 4) || !all_finite(g.tvec.data(), 3))
            return fail(label + "the geometry holds a number that is not finite");
        // invert_pose leaves a pose with a zero quaternion alone, so on a swapped pair such a
        // translation would be stored in the wrong direction.
        if (is_zero(g.qvec.data(), 4) && !is_zero(g.tvec.data(), 3))
            return fail(label + "a translation without a rotation");
        // F and H act on pixel positions; E and the pose on normalised ones.
        g.F = product(product(transposed(to_key), g.F), to_key);
        // From x2 = H x1 in key-file pixels follows from_key * H * to_key in COLMAP's. Example: an
        // H that doubles coordinates becomes 2x - 0.5, which still maps the centre of the first
        // pixel, 0.5, to itself.
        g.H = product(product(from_key, g.H), to_key);
        // Only a swapped pair needs the inverse, so a singular H given in ascending id order is
        // stored as it is.
        if (swapped && !swap_images(g)) return fail(label + "the homography is singular");
        // The inliers are now in COLMAP's order already.
        const std::vector<unsigned char> blob = match_blob(g.inliers, false);
        // Unlike matches, a geometry gets its row even without inliers, with rows 0.
        colmap_statement& s = statements_->geometry;
        s.reset();
        const bool bound =
            s.bind_int64(1, pair_id) && s.bind_int64(2, static_cast<std::int64_t>(g.inliers.size())) &&
            s.bind_blob(3, blob.data(), blob.size()) && s.bind_int64(4, static_cast<int>(g.config)) &&
            s.bind_blob(5, g.F.data(), sizeof(g.F)) && s.bind_blob(6, g.E.data(), sizeof(g.E)) &&
            s.bind_blob(7, g.H.data(), sizeof(g.H)) && s.bind_blob(8, g.qvec.data(), sizeof(g.qvec)) &&
            s.bind_blob(9, g.tvec.data(), sizeof(g.tvec));
        if (!bound || s.step() != colmap_statement::step_result::done) return insert_failed("the two-view geometry");
        ++n_geometry_rows_;
    }
    return true;
}

bool colmap_match_writer::commit(std::string& error) {
    // This also refuses a second commit, since the first one drops the statements.
    if (!statements_ || failed_) {
        error = db_.path() + ": the match writer has not begun or has failed";
        return false;
    }
    // Statements must be finished before the commit.
    statements_.reset();
    return transaction_.commit(error);
}

bool write_colmap_matches(colmap_database& db, const std::vector<colmap_pair>& pairs,
                          colmap_existing_matches existing, std::string& error) {
    colmap_match_writer writer(db);
    if (!writer.begin(existing, error)) return false;
    // Returning early destroys the writer uncommitted, so the pairs already added are undone as
    // well.
    for (const colmap_pair& pair : pairs)
        if (!writer.add(pair, error)) return false;
    return writer.commit(error);
}

bool read_colmap_matches(const colmap_database& db, std::int64_t image_id1, std::int64_t image_id2,
                         match_group& matches, bool& found, std::string& error) {
    matches.clear();
    found = false;
    colmap_statement s(db, "SELECT rows, cols, data FROM matches WHERE pair_id = ?");
    if (!s.ok() || !s.bind_int64(1, colmap_pair_id(image_id1, image_id2))) {
        error = db.failure("cannot read matches");
        return false;
    }
    const colmap_statement::step_result r = s.step();
    if (r == colmap_statement::step_result::error) {
        error = db.failure("cannot read the matches of the " + pair_label(image_id1, image_id2));
        return false;
    }
    // No row is not an error: matches stays empty and found stays false.
    if (r == colmap_statement::step_result::done) return true;
    std::string what;
    if (!decode_match_blob(s, 0, 1, 2, matches, what)) {
        error = db.path() + ": matches of the " + pair_label(image_id1, image_id2) + ": " + what;
        return false;
    }
    // The blob has the lower id in column 0; a caller who asked for the higher id first gets the
    // columns exchanged.
    if (image_id1 > image_id2)
        for (feature_match_track& m : matches) std::swap(m.first, m.second);
    found = true;
    return true;
}

bool read_colmap_two_view_geometry(const colmap_database& db, std::int64_t image_id1, std::int64_t image_id2,
                                   colmap_two_view_geometry& geometry, bool& found, std::string& error) {
    geometry = colmap_two_view_geometry();
    found = false;
    colmap_statement s(db, "SELECT rows, cols, data, config, F, E, H, qvec, tvec FROM two_view_geometries"
                           " WHERE pair_id = ?");
    if (!s.ok() || !s.bind_int64(1, colmap_pair_id(image_id1, image_id2))) {
        error = db.failure("cannot read two-view geometries");
        return false;
    }
    const colmap_statement::step_result r = s.step();
    if (r == colmap_statement::step_result::error) {
        error = db.failure("cannot read the two-view geometry of the " + pair_label(image_id1, image_id2));
        return false;
    }
    if (r == colmap_statement::step_result::done) return true;
    const std::string label = db.path() + ": two-view geometry of the " + pair_label(image_id1, image_id2) + ": ";
    std::string what;
    // Decoded and converted in a local, so that on any failure the caller's geometry is still the
    // empty one set at the top.
    colmap_two_view_geometry g;
    if (!decode_match_blob(s, 0, 1, 2, g.inliers, what) || !decode_doubles(s, 4, g.F, what, "F") ||
        !decode_doubles(s, 5, g.E, what, "E") || !decode_doubles(s, 6, g.H, what, "H") ||
        !decode_doubles(s, 7, g.qvec, what, "qvec") || !decode_doubles(s, 8, g.tvec, what, "tvec")) {
        error = label + what;
        return false;
    }
    const std::int64_t config = s.column_int64(3);
    // Clamped before the cast to int, which could otherwise fold a large value into the valid
    // range: 4294967298 would become 2. The bounds -1 and 9 both lie just outside the known codes,
    // so clamped values are refused.
    if (s.column_type(3) != SQLITE_INTEGER || !is_known_config(static_cast<int>(std::clamp<std::int64_t>(config, -1, 9)))) {
        error = label + "config is not one of COLMAP's 0..8";
        return false;
    }
    g.config = static_cast<two_view_config>(config);
    // The mirror of the conversion in add: here COLMAP's pixels are from_key times key-file
    // pixels, so from_key takes the place of to_key and the other way round.
    g.F = product(product(transposed(from_key), g.F), from_key);
    g.H = product(product(to_key, g.H), from_key);
    if (image_id1 > image_id2 && !swap_images(g)) {
        error = label + "the homography is singular";
        return false;
    }
    geometry = g;
    found = true;
    return true;
}
