// Small COLMAP databases for the tests, built with SQLite and the module's own
// blob encoders. The schema is COLMAP 3.8's, as its own database code creates
// it (read off a database that `colmap feature_importer` wrote).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "colmap/colmap_features.h"
#include "io/match_types.h"

namespace colmap_fixture {

// Several statements in one string, which exec runs in order. Image names are unique, so adding
// the same name twice makes add_image throw.
inline const char* const schema_sql = R"(
CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, model INTEGER NOT NULL,
  width INTEGER NOT NULL, height INTEGER NOT NULL, params BLOB, prior_focal_length INTEGER NOT NULL);
CREATE TABLE images (image_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT NULL UNIQUE,
  camera_id INTEGER NOT NULL, prior_qw REAL, prior_qx REAL, prior_qy REAL, prior_qz REAL,
  prior_tx REAL, prior_ty REAL, prior_tz REAL,
  CONSTRAINT image_id_check CHECK(image_id >= 0 and image_id < 2147483647),
  FOREIGN KEY(camera_id) REFERENCES cameras(camera_id));
CREATE UNIQUE INDEX index_name ON images(name);
CREATE TABLE keypoints (image_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL, cols INTEGER NOT NULL,
  data BLOB, FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE);
CREATE TABLE descriptors (image_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL, cols INTEGER NOT NULL,
  data BLOB, FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE);
CREATE TABLE matches (pair_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL, cols INTEGER NOT NULL,
  data BLOB);
CREATE TABLE two_view_geometries (pair_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL,
  cols INTEGER NOT NULL, data BLOB, config INTEGER NOT NULL,
  F BLOB, E BLOB, H BLOB, qvec BLOB, tvec BLOB);
)";

// A raw connection for building and inspecting fixtures.
class connection {
public:
    // Creates the file when it is missing and otherwise opens it with its content, so a test can
    // reopen a database to inspect or change it.
    explicit connection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~connection() { sqlite3_close_v2(db_); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // sql may hold several statements; the first failure stops the rest. SQLite allocates the
    // message, so it is copied and then released with sqlite3_free before the throw.
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string what = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(what + " in: " + sql);
        }
    }

    // One text column per row, columns joined by "|": a table's content for comparisons.
    std::vector<std::string> rows(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        // Compiles the first statement of sql alone; any text after it is ignored.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::string> out;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                // SQLite converts numbers to text here, and an SQL NULL comes back as a null
                // pointer: the row (1, NULL, 'a') gives "1|NULL|a". The copy ends at the first
                // zero byte, so select hex(data) to compare blobs in full.
                const unsigned char* t = sqlite3_column_text(s, c);
                row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        // An unfinalized statement would keep the connection open beyond sqlite3_close_v2.
        sqlite3_finalize(s);
        return out;
    }

    // The parameters are stored as raw doubles in the machine's byte order, so four of them make a
    // blob of 32 bytes. The prior focal length flag is set to 0.
    void add_camera(std::int64_t camera_id, int model, int width, int height, const std::vector<double>& params) {
        sqlite3_stmt* s = nullptr;
        // No column names are given, so the values must follow the column order of the cameras
        // table in schema_sql.
        sqlite3_prepare_v2(db_, "INSERT INTO cameras VALUES (?, ?, ?, ?, ?, 0)", -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, camera_id);
        sqlite3_bind_int(s, 2, model);
        sqlite3_bind_int(s, 3, width);
        sqlite3_bind_int(s, 4, height);
        sqlite3_bind_blob(s, 5, params.data(), static_cast<int>(params.size() * sizeof(double)), SQLITE_TRANSIENT);
        step_once(s);
    }

    // An image row and its keypoints (cols 2, 4 or 6) and descriptors rows.
    void add_image(std::int64_t image_id, const std::string& name, std::int64_t camera_id, const feature_set& feats,
                   int cols) {
        sqlite3_stmt* s = nullptr;
        // The prior_ columns are left out and become NULL.
        sqlite3_prepare_v2(db_, "INSERT INTO images (image_id, name, camera_id) VALUES (?, ?, ?)", -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, image_id);
        sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, camera_id);
        // The image row goes in before its features are encoded. Outside a transaction it
        // therefore stays in the database when a later step throws.
        step_once(s);
        const std::vector<unsigned char> k = encode_colmap_keypoints(feats, cols);
        std::vector<unsigned char> d;
        std::string what;
        // Encoding comes before both blob inserts, so descriptors that cannot be encoded leave
        // neither a keypoints nor a descriptors row.
        if (!encode_colmap_descriptors(feats, d, what)) throw std::runtime_error(what);
        add_blob_row("keypoints", image_id, static_cast<std::int64_t>(feats.size()), cols, k);
        add_blob_row("descriptors", image_id, static_cast<std::int64_t>(feats.size()), colmap_descriptor_length, d);
    }

    // A keypoints or descriptors row, blob as given.
    void add_blob_row(const std::string& table, std::int64_t id, std::int64_t rows, std::int64_t cols,
                      const std::vector<unsigned char>& blob) {
        sqlite3_stmt* s = nullptr;
        // A table name cannot be a bound parameter, so it is joined into the text. The table needs
        // an image_id column, which matches and two_view_geometries do not have.
        const std::string sql = "INSERT INTO " + table + " (image_id, rows, cols, data) VALUES (?, ?, ?, ?)";
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, id);
        // rows and cols are stored without comparing them to the blob's size, so a test can write
        // a row that contradicts its blob.
        sqlite3_bind_int64(s, 2, rows);
        sqlite3_bind_int64(s, 3, cols);
        // data() of an empty vector may or may not be null, and SQLite would store NULL or a
        // zero-length blob accordingly. Binding NULL outright makes the result the same
        // everywhere.
        if (blob.empty())
            sqlite3_bind_null(s, 4);
        else
            sqlite3_bind_blob(s, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        step_once(s);
    }

private:
    // Takes over s and finalizes it on success and failure alike, so callers must not use it
    // again. An INSERT yields no rows, so anything but SQLITE_DONE is an error. A failed prepare
    // leaves s null, and stepping that is an error too, so it also ends in the throw here.
    void step_once(sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
};

// A keypoint whose descriptor is `seed`, seed + 1, ... (mod 256).
inline feature make_feature(float x, float y, float scale, float ori, int seed, int index) {
    feature f(x, y, index);
    f.scale = scale;
    f.ori = ori;
    f.descr.resize(colmap_descriptor_length);
    // Values wrap within a byte: seed 250 gives 250 to 255, then 0, 1 and so on. The seed must not
    // be negative, since % would keep its sign.
    for (int d = 0; d < colmap_descriptor_length; ++d) f.descr[d] = (seed + d) % 256;
    return f;
}

// n keypoints on a grid of exactly representable positions.
inline feature_set make_features(int n, int seed) {
    feature_set feats;
    // Coordinates are multiples of a quarter, which a float holds exactly at these sizes: k = 3
    // gives x 12.25, y 6.75, scale 4.5 and orientation -0.25. The descriptor seed rises with k, so
    // neighbouring keypoints have descriptors shifted by one value.
    for (int k = 0; k < n; ++k)
        feats.push_back(make_feature(4.0f * k + 0.25f, 2.0f * k + 0.75f, 1.5f + k, 0.25f * k - 1.0f, seed + k, k));
    return feats;
}

// A database with the schema, one SIMPLE_RADIAL camera and three images:
// id 2 "b.jpg" (5 keypoints), id 1 "a.jpg" (4), id 7 "sub/c.png" (3), inserted in that order.
inline void create_small(const std::string& path) {
    // The connection closes when the function returns, so the caller can then open the file on its
    // own.
    connection c(path);
    // CREATE TABLE fails on tables that already exist, so path must not hold this schema yet.
    c.exec(schema_sql);
    // The parameters are focal length, principal point x and y, and the radial term. The principal
    // point is the middle of the 640 x 480 image, and the radial term 0 means no distortion.
    c.add_camera(1, 2, 640, 480, {768.0, 320.0, 240.0, 0.0});
    // Ids 2, 1 and 7 are out of order and leave a gap, so code that takes an id for a position
    // gets the wrong image. The seeds 20, 10 and 30 lie far enough apart that no two keypoints
    // share a descriptor: 20 to 24, 10 to 13 and 30 to 32.
    c.add_image(2, "b.jpg", 1, make_features(5, 20), colmap_keypoint_affine);
    c.add_image(1, "a.jpg", 1, make_features(4, 10), colmap_keypoint_affine);
    c.add_image(7, "sub/c.png", 1, make_features(3, 30), colmap_keypoint_affine);
}

}  // namespace colmap_fixture
