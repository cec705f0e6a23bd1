// COLMAP database rows: the bytes give the values of one camera and of the
// keypoints, descriptors, matches and two_view_geometries rows of two images
// (each an integer, real, text, NULL or blob, and a blob either of any length
// or sized to its rows and cols); the module's readers then take them from a
// real SQLite database. Every reading is refused with one line naming the
// database, or gives values that agree with the rows: the shape check and
// the decoders agree, keypoints and descriptors line up and write to a key
// file that reads back the same, a pair reads the same in both orders, and
// matches written back read back the same.
#include <sqlite3.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "colmap/colmap_database.h"
#include "colmap/colmap_features.h"
#include "colmap/colmap_key_export.h"
#include "colmap/colmap_matches.h"
#include "io/input_files.h"
#include "colmap_fixture.h"
#include "colmap_fuzz_checks.h"
#include "fuzz_support.h"

namespace {

struct scratch : scratch_file {
    std::unique_ptr<colmap_database> db;
    scratch() : scratch_file("fuzz-colmap", "rows.db") {
        {
            colmap_fixture::connection c(path);
            c.exec(colmap_fixture::schema_sql);
            c.exec("INSERT INTO images (image_id, name, camera_id) VALUES (1, 'a.jpg', 1), (2, 'b.jpg', 1)");
        }
        std::string error;
        db = colmap_database::open(path, colmap_access::read_write, error);
        if (!db) std::abort();
        // Speed over durability: the file is rewritten for every input.
        sqlite3_exec(db->handle(), "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    }
    ~scratch() { db.reset(); }
};

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// Binds one value of the fuzzer's choice. A blob "sized" for rows x cols
// values of value_bytes each is filled from the input and zero-padded.
void bind_value(FuzzedDataProvider& in, sqlite3_stmt* s, int index, std::int64_t rows = -1, std::int64_t cols = -1,
                int value_bytes = 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: sqlite3_bind_int64(s, index, in.ConsumeIntegralInRange<std::int64_t>(-2, 300)); break;
        case 1: sqlite3_bind_int64(s, index, in.ConsumeIntegral<std::int64_t>()); break;
        case 2: sqlite3_bind_double(s, index, in.ConsumeFloatingPoint<double>()); break;
        case 3: {
            const std::string t = in.ConsumeRandomLengthString(24);
            sqlite3_bind_text(s, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            break;
        }
        case 4: sqlite3_bind_null(s, index); break;
        case 5:
        case 6: {
            std::size_t bytes = 0;
            if (rows >= 0 && rows <= 4096 && cols >= 0 && cols <= 256 && value_bytes > 0)
                bytes = static_cast<std::size_t>(rows * cols * value_bytes);
            std::vector<std::uint8_t> blob = in.ConsumeBytes<std::uint8_t>(bytes);
            blob.resize(bytes);
            if (bytes == 0)
                sqlite3_bind_zeroblob(s, index, 0);
            else
                sqlite3_bind_blob(s, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            const std::string b = in.ConsumeRandomLengthString(1 << 12);
            sqlite3_bind_blob(s, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
            break;
        }
    }
}

// rows and cols when the fuzzer chose integers for them, for sizing a blob; -1 otherwise.
struct shape {
    std::int64_t rows = -1, cols = -1;
};

// Inserts one row of `sql` whose parameters are: 1 the id, 2 rows, 3 cols, 4 data, then `extra` values.
void insert_row(FuzzedDataProvider& in, sqlite3* db, const char* sql, std::int64_t id, int value_bytes, int extra) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    sqlite3_bind_int64(s, 1, id);
    // Mostly integers near the real layouts, so that sized blobs fit them.
    shape sh;
    if (in.ConsumeBool()) {
        sh.rows = in.ConsumeIntegralInRange<std::int64_t>(0, 40);
        sh.cols = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(0, 8) : 128;
        sqlite3_bind_int64(s, 2, sh.rows);
        sqlite3_bind_int64(s, 3, sh.cols);
    } else {
        bind_value(in, s, 2);
        bind_value(in, s, 3);
    }
    bind_value(in, s, 4, sh.rows, sh.cols, value_bytes);
    for (int k = 0; k < extra; ++k) {
        if (k == 0)
            bind_value(in, s, 5);  // config
        else
            bind_value(in, s, 5 + k, 1, k == 4 ? 4 : k == 5 ? 3 : 9, 8);  // F, E, H, qvec, tvec
    }
    sqlite3_step(s);  // a NOT NULL column may refuse a NULL: then the row is missing
    sqlite3_finalize(s);
}

// The keypoints the decoders make of the image's keypoints and descriptors
// rows, taken as they are.
bool decode_rows(sqlite3* db, std::int64_t image_id, feature_set& feats, std::string& what) {
    feats.clear();
    bool ok = true;
    const char* const sql[2] = {"SELECT rows, cols, data FROM keypoints WHERE image_id = ?",
                                "SELECT rows, cols, data FROM descriptors WHERE image_id = ?"};
    for (int table = 0; table < 2; ++table) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql[table], -1, &s, nullptr) != SQLITE_OK) std::abort();
        sqlite3_bind_int64(s, 1, image_id);
        const bool keypoints = table == 0;
        if (sqlite3_step(s) == SQLITE_ROW) {
            const void* blob = sqlite3_column_blob(s, 2);
            const std::size_t bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 2));
            const std::int64_t rows = sqlite3_column_int64(s, 0), cols = sqlite3_column_int64(s, 1);
            ok = keypoints ? decode_colmap_keypoints(blob, bytes, rows, cols, feats, what)
                           : decode_colmap_descriptors(blob, bytes, rows, cols, feats, what);
        } else if (!keypoints) {
            ok = decode_colmap_descriptors(nullptr, 0, 0, colmap_descriptor_length, feats, what);
        }
        sqlite3_finalize(s);
        if (!ok) {
            feats.clear();
            return false;
        }
    }
    return true;
}

void check_features(const feature_set& feats) {
    for (std::size_t k = 0; k < feats.size(); ++k) {
        const feature& f = feats[k];
        if (f.index != static_cast<int>(k) || f.descr.size() != static_cast<std::size_t>(colmap_descriptor_length))
            std::abort();
        if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.scale) || !std::isfinite(f.ori))
            std::abort();
    }
}

bool same_swapped(const match_group& a, const match_group& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].first != b[k].second || a[k].second != b[k].first) return false;
    return true;
}

bool same(const match_group& a, const match_group& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].first != b[k].first || a[k].second != b[k].second) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static scratch dir;
    colmap_database& db = *dir.db;
    sqlite3* h = db.handle();
    const std::string& path = dir.path;

    exec(h, "DELETE FROM cameras; DELETE FROM keypoints; DELETE FROM descriptors; DELETE FROM matches;"
            " DELETE FROM two_view_geometries");
    FuzzedDataProvider in(data, size);
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, "INSERT INTO cameras VALUES (1, ?, ?, ?, ?, 0)", -1, &s, nullptr) != SQLITE_OK)
            std::abort();
        if (in.ConsumeBool()) {
            sqlite3_bind_int64(s, 1, in.ConsumeIntegralInRange<std::int64_t>(-1, 11));
        } else {
            bind_value(in, s, 1);
        }
        bind_value(in, s, 2);
        bind_value(in, s, 3);
        bind_value(in, s, 4, 1, in.ConsumeIntegralInRange<std::int64_t>(0, 13), 8);
        sqlite3_step(s);
        sqlite3_finalize(s);
    }
    for (std::int64_t id = 1; id <= 2; ++id) {
        if (in.ConsumeBool())
            insert_row(in, h, "INSERT INTO keypoints (image_id, rows, cols, data) VALUES (?, ?, ?, ?)", id, 4, 0);
        if (in.ConsumeBool())
            insert_row(in, h, "INSERT INTO descriptors (image_id, rows, cols, data) VALUES (?, ?, ?, ?)", id, 1, 0);
    }
    const std::int64_t pair_id = colmap_pair_id(1, 2);
    if (in.ConsumeBool())
        insert_row(in, h, "INSERT INTO matches (pair_id, rows, cols, data) VALUES (?, ?, ?, ?)", pair_id, 4, 0);
    if (in.ConsumeBool())
        insert_row(in, h,
                   "INSERT INTO two_view_geometries (pair_id, rows, cols, data, config, F, E, H, qvec, tvec)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   pair_id, 4, 6);

    std::string error;
    std::vector<colmap_camera> cameras;
    if (read_colmap_cameras(db, cameras, error)) {
        for (const colmap_camera& c : cameras) {
            std::array<double, 9> K;
            if (colmap_calibration(c, K))
                for (double v : K)
                    if (!std::isfinite(v)) std::abort();
        }
    } else {
        check_error(error, path);
        if (!cameras.empty()) std::abort();
    }

    std::vector<colmap_image> images;
    error.clear();
    const bool shapes_ok = read_colmap_images(db, images, error);
    if (!shapes_ok) {
        check_error(error, path);
        if (!images.empty()) std::abort();
    } else if (images.size() != 2) {
        std::abort();
    }
    for (std::int64_t id = 1; id <= 2; ++id) {
        // The decoders stand on their own, whatever the shape check said.
        feature_set decoded;
        std::string what;
        const bool decodes = decode_rows(h, id, decoded, what);
        if (decodes) {
            check_features(decoded);
            check_key_file(decoded);
        } else if (!decoded.empty() || what.empty() || what.find('\n') != std::string::npos) {
            std::abort();
        }
        if (!shapes_ok) continue;
        // Through the reader, after the shape check.
        const colmap_image& image = images[static_cast<std::size_t>(id - 1)];
        feature_set feats;
        error.clear();
        if (!read_colmap_features(db, image, feats, error)) {
            check_error(error, path);
            if (!feats.empty() || decodes) std::abort();
            // What the shape check lets through fails only on its values.
            if (error.find("is not a finite number") == std::string::npos) std::abort();
            continue;
        }
        if (!decodes || feats.size() != static_cast<std::size_t>(image.n_keypoints) ||
            feats.size() != decoded.size())
            std::abort();
        for (std::size_t k = 0; k < feats.size(); ++k)
            if (feats[k].x != decoded[k].x || feats[k].y != decoded[k].y || feats[k].descr != decoded[k].descr)
                std::abort();
    }

    match_group forward, backward;
    bool found_forward = false, found_backward = false;
    std::string error_forward, error_backward;
    const bool matches_ok = read_colmap_matches(db, 1, 2, forward, found_forward, error_forward);
    if (read_colmap_matches(db, 2, 1, backward, found_backward, error_backward) != matches_ok) std::abort();
    if (!matches_ok) {
        check_error(error_forward, path);
        check_error(error_backward, path);
        if (found_forward || found_backward || !forward.empty() || !backward.empty()) std::abort();
    } else if (found_forward != found_backward || !same_swapped(forward, backward)) {
        std::abort();
    }

    colmap_two_view_geometry g12, g21;
    bool found12 = false, found21 = false;
    error.clear();
    const bool geometry_ok = read_colmap_two_view_geometry(db, 1, 2, g12, found12, error);
    if (!geometry_ok) check_error(error, path);
    error.clear();
    const bool geometry_back_ok = read_colmap_two_view_geometry(db, 2, 1, g21, found21, error);
    if (!geometry_back_ok) check_error(error, path);
    // Only the other order inverts H, so only it may find H singular.
    if (geometry_back_ok && !geometry_ok) std::abort();
    if (geometry_ok && geometry_back_ok && (found12 != found21 || !same_swapped(g12.inliers, g21.inliers)))
        std::abort();

    // What was read goes back through the writer, in the other order; what it
    // takes reads back the same.
    if (matches_ok && found_forward) {
        colmap_pair pair;
        pair.image_id1 = 2;
        pair.image_id2 = 1;
        pair.matches = backward;
        if (geometry_back_ok && found21) pair.geometry = g21;
        error.clear();
        if (!write_colmap_matches(db, {pair}, colmap_existing_matches::replace, error)) {
            check_error(error, path);
        } else {
            match_group again;
            bool found = false;
            // A pair without matches gets no matches row.
            if (!read_colmap_matches(db, 1, 2, again, found, error) || found == forward.empty() ||
                !same(again, forward))
                std::abort();
            if (pair.geometry) {
                colmap_two_view_geometry g;
                if (!read_colmap_two_view_geometry(db, 1, 2, g, found, error) || !found ||
                    !same(g.inliers, g12.inliers) || g.config != g12.config)
                    std::abort();
            }
        }
    }
    return 0;
}
