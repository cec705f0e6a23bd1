/*
 * Builds a new COLMAP database in a temporary file and gives it the target's name once it is
 * complete. Creation makes the file, writes the schema, reopens it through the schema check and
 * begins one transaction that spans all images added. Each image adds four rows under a shared id:
 * camera, image, keypoints and descriptors. Finishing commits, closes the connection, syncs the
 * file and then renames or links it; until that succeeds, destroying the writer removes the
 * temporary file.
 */
#include "colmap/colmap_feature_writer.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "colmap/colmap_features.h"
#include "io/file_streams.h"
#include "io/safe_output.h"

namespace {

// COLMAP 3.8's schema, as its own database code creates it.
const char* const colmap_schema_sql = R"(
CREATE TABLE IF NOT EXISTS cameras (camera_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, model INTEGER NOT NULL,
  width INTEGER NOT NULL, height INTEGER NOT NULL, params BLOB, prior_focal_length INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS images (image_id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, name TEXT NOT NULL UNIQUE,
  camera_id INTEGER NOT NULL, prior_qw REAL, prior_qx REAL, prior_qy REAL, prior_qz REAL,
  prior_tx REAL, prior_ty REAL, prior_tz REAL,
  CONSTRAINT image_id_check CHECK(image_id >= 0 and image_id < 2147483647),
  FOREIGN KEY(camera_id) REFERENCES cameras(camera_id));
CREATE UNIQUE INDEX IF NOT EXISTS index_name ON images(name);
CREATE TABLE IF NOT EXISTS keypoints (image_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL,
  cols INTEGER NOT NULL, data BLOB, FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS descriptors (image_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL,
  cols INTEGER NOT NULL, data BLOB, FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS matches (pair_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL,
  cols INTEGER NOT NULL, data BLOB);
CREATE TABLE IF NOT EXISTS two_view_geometries (pair_id INTEGER PRIMARY KEY NOT NULL, rows INTEGER NOT NULL,
  cols INTEGER NOT NULL, data BLOB, config INTEGER NOT NULL,
  F BLOB, E BLOB, H BLOB, qvec BLOB, tvec BLOB);
)";

// A new, empty file beside target that no other process has opened.
bool make_temporary(const std::string& target, std::string& temporary, std::string& why) {
    // The file goes in the target's own folder because rename() and link() do not work across file
    // systems. mkstemp replaces the six X's in place, so afterwards pattern holds the real name.
    std::string pattern = folder_of(target) + "/." + file_name_of(target) + ".pellanor-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
        why = "cannot create a temporary file beside it (" + system_reason(errno) + ")";
        return false;
    }
    // Only the name is needed from here on, as SQLite opens the file itself.
    close(fd);
    temporary = pattern;
    return true;
}

// SQLite takes an empty file for an empty database, so no create flag is needed. This has to run
// before colmap_database::open, whose schema check would refuse a file without tables.
bool write_schema(const std::string& path, std::string& why) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    char* message = nullptr;
    ok = ok && sqlite3_exec(db, colmap_schema_sql, nullptr, nullptr, &message) == SQLITE_OK;
    // The text comes from the exec call when it gave one, else from the connection, else it is a
    // question mark. It is copied here because the next two calls free its sources.
    if (!ok) why = std::string("cannot create the database: ") + (message ? message : db ? sqlite3_errmsg(db) : "?");
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return ok;
}

// Expects a statement with four placeholders in the order id, rows, cols, data. An INSERT yields
// no row, so done is its success; the chain stops at the first bind that fails.
bool insert_blob_row(colmap_database& db, const char* sql, std::int64_t id, std::int64_t rows, std::int64_t cols,
                     const void* data, std::size_t bytes) {
    colmap_statement s(db, sql);
    return s.ok() && s.bind_int64(1, id) && s.bind_int64(2, rows) && s.bind_int64(3, cols) &&
           s.bind_blob(4, data, bytes) && s.step() == colmap_statement::step_result::done;
}

}  // namespace

colmap_feature_writer::colmap_feature_writer(const std::string& target, const std::string& temporary, bool replace)
    : target_(target), temporary_(temporary), replace_(replace) {}

colmap_feature_writer::~colmap_feature_writer() {
    // The transaction refers to the database, so it goes first while the connection is still open.
    // The file is unlinked after the connection is closed.
    transaction_.reset();
    db_.reset();
    if (!finished_) unlink(temporary_.c_str());
}

std::unique_ptr<colmap_feature_writer> colmap_feature_writer::create(const std::string& target, bool replace,
                                                                     std::string& error) {
    struct stat st;
    // lstat looks at a symbolic link itself, so a target that is a link is refused as not regular
    // instead of having its file replaced.
    if (lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = target + ": not a regular file, which is not replaced";
            return nullptr;
        }
        // An early refusal, before any features are computed into the file; finish() guards
        // against a target that appears later.
        if (!replace) {
            error = target + ": exists already (--overwrite replaces it)";
            return nullptr;
        }
    }
    std::string temporary, why;
    if (!make_temporary(target, temporary, why)) {
        error = target + ": " + why;
        return nullptr;
    }
    // Made before the schema is written, so that on each failure below the writer's destructor
    // removes the temporary file.
    std::unique_ptr<colmap_feature_writer> writer(new colmap_feature_writer(target, temporary, replace));
    if (!write_schema(temporary, why)) {
        error = target + ": " + why;
        return nullptr;
    }
    std::string open_error;
    writer->db_ = colmap_database::open(temporary, colmap_access::read_write, open_error);
    if (!writer->db_) {
        error = target + ": " + open_error;
        return nullptr;
    }
    // A scratch file until it is renamed: no rollback journal is needed, and
    // the one sync that counts comes before the rename.
    sqlite3_exec(writer->db_->handle(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr,
                 nullptr);
    // One transaction holds all the images: they become visible together at the commit, and SQLite
    // does not commit after every insert.
    writer->transaction_.reset(new colmap_transaction(*writer->db_));
    if (!writer->transaction_->begin(error)) {
        error = target + ": " + error;
        return nullptr;
    }
    return writer;
}

bool colmap_feature_writer::add_image(const std::string& name, const colmap_new_camera& camera,
                                      const feature_set& keypoints, const std::vector<std::uint8_t>& descriptors,
                                      std::string& error) {
    // The two lists must agree before anything is inserted: 3 keypoints need 3 x 128 = 384 bytes.
    if (descriptors.size() != keypoints.size() * colmap_descriptor_length) {
        error = target_ + ": image " + name + ": " + std::to_string(descriptors.size()) +
                " descriptor bytes for " + std::to_string(keypoints.size()) + " keypoints";
        return false;
    }
    // The camera and the image take the same id, which gives every image a camera of its own.
    const std::int64_t id = next_id_;
    colmap_statement cam(*db_, "INSERT INTO cameras (camera_id, model, width, height, params, prior_focal_length) "
                               "VALUES (?, ?, ?, ?, ?, ?)");
    // Values are bound in the order of the column list. The params blob is the raw array of
    // doubles, so four parameters make 32 bytes.
    const bool camera_ok = cam.ok() && cam.bind_int64(1, id) && cam.bind_int64(2, camera.model) &&
                           cam.bind_int64(3, camera.width) && cam.bind_int64(4, camera.height) &&
                           cam.bind_blob(5, camera.params.data(), camera.params.size() * sizeof(double)) &&
                           cam.bind_int64(6, camera.prior_focal_length ? 1 : 0) &&
                           cam.step() == colmap_statement::step_result::done;
    colmap_statement image(*db_, "INSERT INTO images (image_id, name, camera_id) VALUES (?, ?, ?)");
    // The schema makes names unique, so a name added twice fails at this insert.
    const bool image_ok = camera_ok && image.ok() && image.bind_int64(1, id) && image.bind_text(2, name) &&
                          image.bind_int64(3, id) && image.step() == colmap_statement::step_result::done;
    // Six floats a keypoint, 24 bytes, whatever scale and orientation it has.
    const std::vector<unsigned char> blob = encode_colmap_keypoints(keypoints, colmap_keypoint_affine);
    const auto rows = static_cast<std::int64_t>(keypoints.size());
    // An image without keypoints still gets both rows, with rows 0 and NULL data, because the
    // blobs are empty.
    const bool ok =
        image_ok &&
        insert_blob_row(*db_, "INSERT INTO keypoints (image_id, rows, cols, data) VALUES (?, ?, ?, ?)", id, rows,
                        colmap_keypoint_affine, blob.data(), blob.size()) &&
        insert_blob_row(*db_, "INSERT INTO descriptors (image_id, rows, cols, data) VALUES (?, ?, ?, ?)", id, rows,
                        colmap_descriptor_length, descriptors.data(), descriptors.size());
    if (!ok) {
        error = target_ + ": cannot add image " + name + ": " + sqlite3_errmsg(db_->handle());
        return false;
    }
    // The id moves on only after all four rows are in, so the images that were added are numbered
    // without gaps.
    ++next_id_;
    return true;
}

bool colmap_feature_writer::finish(std::string& error) {
    // On this and the other failures below, finished_ stays false, so the destructor still removes
    // the temporary file.
    if (!transaction_->commit(error)) {
        error = target_ + ": " + error;
        return false;
    }
    // The connection must be closed before the file is synced and moved, so that SQLite has
    // nothing left to write to it. The transaction goes first because it refers to the database.
    transaction_.reset();
    db_.reset();
    // SQLite's own syncing was switched off, so the data is flushed here. fsync acts on the file,
    // not on what was written through this descriptor, so one opened for reading will do.
    const int fd = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!synced) {
        error = target_ + ": cannot be written (" + system_reason(errno) + ")";
        return false;
    }
    // Without replace, link() puts the file in place only if the name is
    // still free: a database made meanwhile is not overwritten.
    if (replace_) {
        // rename() replaces the target in one step: another process sees either the old database
        // or the complete new one.
        if (rename(temporary_.c_str(), target_.c_str()) != 0) {
            error = target_ + ": cannot be put in place (" + system_reason(errno) + ")";
            return false;
        }
    } else {
        if (link(temporary_.c_str(), target_.c_str()) != 0) {
            error = target_ + (errno == EEXIST ? ": was created by someone else meanwhile, and is left as it is"
                                               : ": cannot be put in place (" + system_reason(errno) + ")");
            return false;
        }
        // After link() the file has two names; dropping the temporary one leaves the target's.
        unlink(temporary_.c_str());
    }
    // Set once the target is in place, so that the destructor no longer unlinks the temporary
    // name.
    finished_ = true;
    sync_folder_of(target_);
    return true;
}
