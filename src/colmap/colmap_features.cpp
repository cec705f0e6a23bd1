/*
 * Reads images, cameras, keypoints and descriptors from a COLMAP database and converts between its
 * blobs and the program's feature sets. The image list is read first, with row shapes and blob
 * sizes checked without loading the blobs; the features of one image are then fetched by id and
 * must still match the count found in that scan. Decoding takes keypoints before descriptors,
 * because descriptors are attached to the features already there. The encoders do the reverse for
 * writing. Values read from the database are checked for type, range and size before they are used
 * as counts or offsets.
 */
#include "colmap/colmap_features.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

namespace {

// Blobs are COLMAP's in-memory arrays, little-endian; so is every machine the
// project builds on.
static_assert(sizeof(float) == 4, "float32 blobs");

// The parameter count is what a camera's params blob is checked against, and what makes the fixed
// indexes in colmap_calibration valid.
struct camera_model {
    int id;
    const char* name;
    int n_params;
};

// COLMAP's camera models and their parameter counts.
const camera_model camera_models[] = {
    {0, "SIMPLE_PINHOLE", 3},       {1, "PINHOLE", 4},           {2, "SIMPLE_RADIAL", 4},
    {3, "RADIAL", 5},               {4, "OPENCV", 8},            {5, "OPENCV_FISHEYE", 8},
    {6, "FULL_OPENCV", 12},         {7, "FOV", 5},               {8, "SIMPLE_RADIAL_FISHEYE", 4},
    {9, "RADIAL_FISHEYE", 5},       {10, "THIN_PRISM_FISHEYE", 12},
};

// Null for an id that is not in the table. The camera reader accepts such a camera as it is, while
// colmap_calibration refuses it.
const camera_model* find_model(std::int64_t id) {
    for (const camera_model& m : camera_models)
        if (m.id == id) return &m;
    return nullptr;
}

// Gives "image 7 (a.jpg)", or "image 7" when the name is empty. The name has its control
// characters replaced, so the label stays on one line.
std::string image_label(std::int64_t image_id, const std::string& name) {
    std::ostringstream ss;
    ss << "image " << image_id;
    if (!name.empty()) ss << " (" << colmap_message_text(name) << ")";
    return ss.str();
}

// Besides refusing odd layouts, this keeps cols at 6 or less, which the fixed array of floats in
// the keypoint decoder depends on.
bool is_valid_keypoint_layout(std::int64_t cols) {
    return cols == colmap_keypoint_xy || cols == colmap_keypoint_scaled || cols == colmap_keypoint_affine;
}

// The shape of a keypoints or descriptors row, as read without its blob.
struct blob_shape {
    // Tells a missing row from one that says zero rows: the outer join gives NULL for both numbers
    // when there is no row, and NULL reads as 0.
    bool present = false;  // the image has a row
    int rows_type = SQLITE_NULL, cols_type = SQLITE_NULL, data_type = SQLITE_NULL;
    std::int64_t rows = 0, cols = 0, bytes = 0;
};

// What is wrong with rows x cols values of value_bytes each in a blob of
// `bytes`, or "" when nothing is.
std::string blob_size_problem(const char* table, std::int64_t rows, std::int64_t cols, std::int64_t value_bytes,
                              std::int64_t bytes) {
    // rows <= INT_MAX and cols <= 128 here, so the product cannot overflow.
    const std::int64_t expected = rows * cols * value_bytes;
    // With 1000 keypoints of 6 floats the blob must hold exactly 1000 x 6 x 4 = 24000 bytes; a
    // longer one is refused as well as a shorter one.
    if (bytes == expected) return std::string();
    std::ostringstream ss;
    ss << table << " blob holds " << bytes << " bytes, not " << rows << " x " << cols << " x " << value_bytes
       << " = " << expected;
    return ss.str();
}

// Returns the first problem found, or an empty string. The order matters: types come first because
// SQLite silently turns text into a number, then the range of rows, then cols, and last the size,
// whose product relies on both limits.
std::string shape_problem(const char* table, const blob_shape& b, bool descriptors) {
    if (b.rows_type != SQLITE_INTEGER || b.cols_type != SQLITE_INTEGER)
        return std::string(table) + " rows or cols is not an integer";
    if (b.data_type != SQLITE_BLOB && b.data_type != SQLITE_NULL) return std::string(table) + " data is not a blob";
    if (b.rows < 0 || b.rows > INT_MAX) {
        std::ostringstream ss;
        ss << table << " rows " << b.rows << " is out of range";
        return ss.str();
    }
    // An empty row is accepted whatever its cols says, since there are no values to lay out.
    if (b.rows == 0 && b.bytes == 0) return std::string();
    if (descriptors && b.cols != colmap_descriptor_length) {
        std::ostringstream ss;
        ss << "descriptors have " << b.cols << " values, not " << colmap_descriptor_length;
        return ss.str();
    }
    if (!descriptors && !is_valid_keypoint_layout(b.cols)) {
        std::ostringstream ss;
        ss << "keypoints have " << b.cols << " columns, not 2, 4 or 6";
        return ss.str();
    }
    // A descriptor value is one byte and a keypoint value a four-byte float: 2 descriptors need 2
    // x 128 x 1 = 256 bytes.
    return blob_size_problem(table, b.rows, b.cols, descriptors ? 1 : 4, b.bytes);
}

}  // namespace

// Reads all images in a single joined scan, in order of id, and refuses the whole list at the
// first image that breaks a rule. An image that passes has a unique non-empty name, an id fit for
// pair ids, and as many descriptors as keypoints.
bool read_colmap_images(const colmap_database& db, std::vector<colmap_image>& result, std::string& error) {
    // Filled aside, so that a refusal leaves the caller's list empty.
    result.clear();
    std::vector<colmap_image> images;
    // length() of a blob reads its size from the record header, not its bytes.
    colmap_statement s(db,
                       "SELECT i.image_id, i.name, i.camera_id, typeof(i.image_id), typeof(i.name), typeof(i.camera_id),"
                       " k.image_id IS NOT NULL, k.rows, k.cols, k.data IS NULL, length(k.data),"
                       " d.image_id IS NOT NULL, d.rows, d.cols, d.data IS NULL, length(d.data),"
                       " typeof(k.rows), typeof(k.cols), typeof(k.data), typeof(d.rows), typeof(d.cols), typeof(d.data)"
                       " FROM images AS i LEFT JOIN keypoints AS k ON k.image_id = i.image_id"
                       " LEFT JOIN descriptors AS d ON d.image_id = i.image_id ORDER BY i.image_id");
    if (!s.ok()) {
        error = db.failure("cannot read the images");
        return false;
    }
    // The types come from typeof() in the query because the data columns themselves are not
    // selected, only their lengths. What is left over is "real", which maps to SQLITE_FLOAT.
    auto type_of = [&s](int c) {
        const std::string t = s.column_text(c);
        return t == "integer" ? SQLITE_INTEGER
               : t == "blob"  ? SQLITE_BLOB
               : t == "null"  ? SQLITE_NULL
               : t == "text"  ? SQLITE_TEXT
                              : SQLITE_FLOAT;
    };
    // Maps each name to the first image that had it, so the message can give both ids. The schema
    // check looks at columns only and does not ensure that names are unique.
    std::map<std::string, std::int64_t> seen_names;
    colmap_statement::step_result r;
    while ((r = s.step()) == colmap_statement::step_result::row) {
        colmap_image image;
        image.image_id = s.column_int64(0);
        image.name = s.column_text(1);
        image.camera_id = s.column_int64(2);
        // Checked before the values are relied on. The label leaves the name out, as it may not be
        // text at all.
        if (s.column_text(3) != "integer" || s.column_text(4) != "text" || s.column_text(5) != "integer") {
            error = db.path() + ": " + image_label(image.image_id, "") +
                    ": image_id, name or camera_id is not of COLMAP's type";
            return false;
        }
        const std::string label = image_label(image.image_id, image.name);
        // Pair ids are id1 * 2147483647 + id2: ids beyond that range would collide.
        if (image.image_id < 0 || image.image_id >= 2147483647) {
            error = db.path() + ": " + label + ": image_id is outside 0..2147483646";
            return false;
        }
        if (image.name.empty()) {
            error = db.path() + ": " + label + ": the image has an empty name";
            return false;
        }
        const auto dup = seen_names.emplace(image.name, image.image_id);
        if (!dup.second) {
            std::ostringstream ss;
            ss << db.path() << ": images " << dup.first->second << " and " << image.image_id << " share the name "
               << colmap_message_text(image.name);
            error = ss.str();
            return false;
        }

        // Columns 6 to 10 describe the keypoints row, 11 to 15 the descriptors row and 16 to 21
        // the types of both. These numbers follow the SELECT list, so a column added there shifts
        // them.
        blob_shape k, d;
        k.present = s.column_int64(6) != 0;
        k.rows = s.column_int64(7);
        k.cols = s.column_int64(8);
        // length() counts bytes only for a blob, and characters for text; shape_problem refuses
        // other types before it looks at this number.
        k.bytes = s.column_int64(9) ? 0 : s.column_int64(10);
        d.present = s.column_int64(11) != 0;
        d.rows = s.column_int64(12);
        d.cols = s.column_int64(13);
        d.bytes = s.column_int64(14) ? 0 : s.column_int64(15);
        k.rows_type = type_of(16);
        k.cols_type = type_of(17);
        k.data_type = type_of(18);
        d.rows_type = type_of(19);
        d.cols_type = type_of(20);
        d.data_type = type_of(21);

        if (k.present) {
            const std::string problem = shape_problem("keypoints", k, false);
            if (!problem.empty()) {
                error = db.path() + ": " + label + ": " + problem;
                return false;
            }
            // The cast loses nothing: shape_problem has limited rows to 0..INT_MAX.
            image.n_keypoints = static_cast<int>(k.rows);
            // Without keypoints the layout means nothing, so 0 is stored whatever the row says.
            image.keypoint_columns = k.rows > 0 ? static_cast<int>(k.cols) : 0;
        }
        if (d.present) {
            const std::string problem = shape_problem("descriptors", d, true);
            if (!problem.empty()) {
                error = db.path() + ": " + label + ": " + problem;
                return false;
            }
        }
        // A missing row counts as zero, so an image with neither row passes as one without
        // features, while 500 keypoints without a descriptors row are refused.
        const std::int64_t n_descriptors = d.present ? d.rows : 0;
        if (n_descriptors != image.n_keypoints) {
            std::ostringstream ss;
            ss << db.path() << ": " << label << ": " << image.n_keypoints << " keypoints but " << n_descriptors
               << " descriptors";
            error = ss.str();
            return false;
        }
        images.push_back(image);
    }
    // The loop ends both at the last row and on an error; without this test a scan that broke off
    // would pass for a complete list.
    if (r == colmap_statement::step_result::error) {
        error = db.failure("cannot read the images");
        return false;
    }
    result.swap(images);
    return true;
}

// Collects the cameras aside, as the image reader does, and hands them over once the scan has
// ended well. A model that is not in the table is kept with its parameters, so an unusual camera
// does not make the whole database unreadable.
bool read_colmap_cameras(const colmap_database& db, std::vector<colmap_camera>& result, std::string& error) {
    result.clear();
    std::vector<colmap_camera> cameras;
    colmap_statement s(db, "SELECT camera_id, model, width, height, params FROM cameras ORDER BY camera_id");
    if (!s.ok()) {
        error = db.failure("cannot read the cameras");
        return false;
    }
    colmap_statement::step_result r;
    while ((r = s.step()) == colmap_statement::step_result::row) {
        colmap_camera c;
        c.camera_id = s.column_int64(0);
        std::ostringstream label;
        label << db.path() << ": camera " << c.camera_id << ": ";
        // SQLite would convert text or a float to an integer without complaint, so the stored
        // types are checked explicitly. NULL params are allowed and give an empty list.
        if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_INTEGER ||
            s.column_type(2) != SQLITE_INTEGER || s.column_type(3) != SQLITE_INTEGER ||
            (s.column_type(4) != SQLITE_BLOB && s.column_type(4) != SQLITE_NULL)) {
            error = label.str() + "camera_id, model, width, height or params is not of COLMAP's type";
            return false;
        }
        const std::int64_t model = s.column_int64(1);
        // Tested before the cast: 4294967298 would otherwise be cut to its low 32 bits, 2, and
        // pass for SIMPLE_RADIAL.
        if (model < INT_MIN || model > INT_MAX) {
            error = label.str() + "model id out of range";
            return false;
        }
        c.model = static_cast<int>(model);
        c.width = s.column_int64(2);
        c.height = s.column_int64(3);
        const void* blob = s.column_blob(4);
        const std::size_t bytes = s.column_bytes(4);
        // 32 bytes are four doubles; 30 would leave a part of one, so they are refused.
        if (bytes % sizeof(double) != 0) {
            error = label.str() + "params blob of " + std::to_string(bytes) + " bytes is not a list of float64";
            return false;
        }
        c.params.resize(bytes / sizeof(double));
        // Copied because SQLite's pointer lasts only until the next step. With no bytes the
        // pointer may be null, which memcpy must not be given.
        if (bytes) std::memcpy(c.params.data(), blob, bytes);
        const camera_model* known = find_model(c.model);
        // The count can be checked only for a model in the table: a SIMPLE_RADIAL camera needs 4
        // values, so 5 are an error.
        if (known && c.params.size() != static_cast<std::size_t>(known->n_params)) {
            std::ostringstream ss;
            ss << label.str() << known->name << " has " << known->n_params << " parameters, not " << c.params.size();
            error = ss.str();
            return false;
        }
        cameras.push_back(c);
    }
    if (r == colmap_statement::step_result::error) {
        error = db.failure("cannot read the cameras");
        return false;
    }
    result.swap(cameras);
    return true;
}

// Builds the 3x3 calibration matrix, row by row, from the focal lengths and principal point alone;
// distortion parameters are left out. On false K is unchanged. False does not mean a broken
// database: it also covers models that give no matrix here.
bool colmap_calibration(const colmap_camera& camera, std::array<double, 9>& K) {
    const camera_model* known = find_model(camera.model);
    // Repeated here because a camera need not come from the reader; the indexes below rely on the
    // count.
    if (!known || camera.params.size() != static_cast<std::size_t>(known->n_params)) return false;
    double fx, fy, cx, cy;
    switch (camera.model) {
        case 0:  // SIMPLE_PINHOLE
        case 2:  // SIMPLE_RADIAL
        case 3:  // RADIAL
            // These models have one focal length for both axes, followed by the principal point.
            fx = fy = camera.params[0];
            cx = camera.params[1];
            cy = camera.params[2];
            break;
        case 1:  // PINHOLE
        case 4:  // OPENCV
        case 6:  // FULL_OPENCV
            // These models give a focal length for each axis, so the principal point starts at
            // index 2.
            fx = camera.params[0];
            fy = camera.params[1];
            cx = camera.params[2];
            cy = camera.params[3];
            break;
        default:
            return false;
    }
    // NaN and infinity in the blob would spread into everything computed with K, and a focal
    // length of zero or less cannot be inverted into a viewing direction.
    if (!(std::isfinite(fx) && std::isfinite(fy) && std::isfinite(cx) && std::isfinite(cy) && fx > 0 && fy > 0))
        return false;
    // COLMAP puts the image corner at 0, so its first pixel centre is at 0.5; here that centre is
    // at 0. A principal point at 500 becomes 499.5.
    K = {fx, 0.0, cx - 0.5, 0.0, fy, cy - 0.5, 0.0, 0.0, 1.0};
    return true;
}

// Searches in order and returns a pointer into the caller's list, valid until that list changes,
// or null when the id is absent.
const colmap_camera* find_colmap_camera(const std::vector<colmap_camera>& cameras, std::int64_t camera_id) {
    for (const colmap_camera& c : cameras)
        if (c.camera_id == camera_id) return &c;
    return nullptr;
}

// Decodes a keypoints blob of any of the three layouts into position, scale and orientation. feats
// is replaced; after a failure it is empty and what holds the reason, without the image's name,
// which the caller adds.
bool decode_colmap_keypoints(const void* data, std::size_t bytes, std::int64_t rows, std::int64_t cols,
                             feature_set& feats, std::string& what) {
    feats.clear();
    if (rows < 0 || rows > INT_MAX) {
        what = "keypoints rows " + std::to_string(rows) + " is out of range";
        return false;
    }
    // Decided before cols and data are looked at, so a NULL blob with zero rows is a valid empty
    // set.
    if (rows == 0 && bytes == 0) return true;
    if (!is_valid_keypoint_layout(cols)) {
        what = "keypoints have " + std::to_string(cols) + " columns, not 2, 4 or 6";
        return false;
    }
    // Must follow the limits on rows and cols above, which keep its product from overflowing. Once
    // it passes, the loop cannot read beyond the blob.
    what = blob_size_problem("keypoints", rows, cols, 4, static_cast<std::int64_t>(bytes));
    if (!what.empty()) return false;

    const unsigned char* at = static_cast<const unsigned char*>(data);
    feats.resize(static_cast<std::size_t>(rows));
    float v[colmap_keypoint_affine];
    for (std::int64_t k = 0; k < rows; ++k) {
        // Copied rather than read in place, as a blob has no promised alignment for floats.
        // Keypoint 2 of a six-column blob starts at byte 2 x 6 x 4 = 48.
        std::memcpy(v, at + k * cols * 4, static_cast<std::size_t>(cols) * 4);
        feature& f = feats[static_cast<std::size_t>(k)];
        f.x = position_from_colmap(v[0]);
        f.y = position_from_colmap(v[1]);
        if (cols == colmap_keypoint_scaled) {
            f.scale = v[2];
            f.ori = v[3];
        } else if (cols == colmap_keypoint_affine) {
            // COLMAP's shape of scale s and orientation t is s [cos t, -sin t; sin t, cos t].
            const double a11 = v[2], a21 = v[4];
            // The first column of the shape is s (cos t, sin t): its length is the scale and its
            // angle the orientation. With a11 = 0 and a21 = 2 the scale is 2 and the orientation
            // about 1.571. The second column is not used, so a skewed or stretched shape is
            // reduced to its first axis.
            f.scale = static_cast<float>(std::sqrt(a11 * a11 + a21 * a21));
            f.ori = static_cast<float>(std::atan2(a21, a11));
        } else {
            // COLMAP's shape for a bare position is the identity.
            f.scale = 1.0f;
            f.ori = 0.0f;
        }
        // The index is the row's place in the blob, which is how matches refer to a keypoint.
        f.index = static_cast<std::int32_t>(k);
        // A single bad keypoint refuses the whole set, because dropping it would shift the numbers
        // of those after it.
        if (!(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.scale) && std::isfinite(f.ori))) {
            what = "keypoint " + std::to_string(k) + ": position or shape is not a finite number";
            feats.clear();
            return false;
        }
    }
    return true;
}

// Attaches descriptors to keypoints decoded before, row k to feature k, so the counts must be
// equal. All checks come before the first assignment: on failure feats is left as it was, and the
// caller decides whether to clear it.
bool decode_colmap_descriptors(const void* data, std::size_t bytes, std::int64_t rows, std::int64_t cols,
                               feature_set& feats, std::string& what) {
    if (rows != static_cast<std::int64_t>(feats.size())) {
        what = std::to_string(feats.size()) + " keypoints but " + std::to_string(rows) + " descriptors";
        return false;
    }
    if (rows == 0 && bytes == 0) return true;
    if (cols != colmap_descriptor_length) {
        what = "descriptors have " + std::to_string(cols) + " values, not " +
               std::to_string(colmap_descriptor_length);
        return false;
    }
    what = blob_size_problem("descriptors", rows, cols, 1, static_cast<std::int64_t>(bytes));
    if (!what.empty()) return false;
    const unsigned char* at = static_cast<const unsigned char*>(data);
    for (feature& f : feats) {
        // Each byte becomes one element of the descriptor, so a byte of 200 is stored as the
        // number 200, with no scaling.
        f.descr.assign(at, at + colmap_descriptor_length);
        at += colmap_descriptor_length;
    }
    return true;
}

// The reverse of decode_colmap_keypoints. cols must be one of the three layouts, as v holds six
// values; the narrower layouts write just its first 2 or 4.
std::vector<unsigned char> encode_colmap_keypoints(const feature_set& feats, int cols) {
    // Sized in full beforehand so that the loop can write through a moving pointer: 100 keypoints
    // of 6 floats take 2400 bytes.
    std::vector<unsigned char> blob(feats.size() * static_cast<std::size_t>(cols) * 4);
    unsigned char* at = blob.data();
    for (const feature& f : feats) {
        float v[colmap_keypoint_affine] = {position_to_colmap(f.x), position_to_colmap(f.y), 0, 0, 0, 0};
        if (cols == colmap_keypoint_scaled) {
            v[2] = f.scale;
            v[3] = f.ori;
        } else if (cols == colmap_keypoint_affine) {
            // Scale times the rotation by the orientation, stored row by row. Scale 2 and
            // orientation 0 give 2, 0, 0, 2; a quarter turn gives 0, -2, 2, 0 up to rounding, from
            // which the decoder gets back the same scale and angle.
            const double c = f.scale * std::cos(static_cast<double>(f.ori));
            const double s = f.scale * std::sin(static_cast<double>(f.ori));
            v[2] = static_cast<float>(c);
            v[3] = static_cast<float>(-s);
            v[4] = static_cast<float>(s);
            v[5] = static_cast<float>(c);
        }
        std::memcpy(at, v, static_cast<std::size_t>(cols) * 4);
        at += cols * 4;
    }
    return blob;
}

// Converts descriptors to bytes without rounding or clamping: a value that is not a whole number
// in range is an error. After a failure blob is partly filled, so it is to be used only when the
// result is true.
bool encode_colmap_descriptors(const feature_set& feats, std::vector<unsigned char>& blob, std::string& what) {
    blob.assign(feats.size() * colmap_descriptor_length, 0);
    for (std::size_t k = 0; k < feats.size(); ++k) {
        const std::vector<double>& d = feats[k].descr;
        if (d.size() != static_cast<std::size_t>(colmap_descriptor_length)) {
            what = "keypoint " + std::to_string(k) + ": descriptor of " + std::to_string(d.size()) +
                   " values, not " + std::to_string(colmap_descriptor_length);
            return false;
        }
        for (int j = 0; j < colmap_descriptor_length; ++j) {
            // Written as a negated condition so that NaN, for which every comparison here is
            // false, is refused too. 12.5 fails because its floor is 12.
            if (!(d[j] >= 0 && d[j] <= 255 && d[j] == std::floor(d[j]))) {
                what = "keypoint " + std::to_string(k) + ": descriptor value " + std::to_string(j) +
                       " is not an integer in 0..255";
                return false;
            }
            // Descriptors lie one after the other: value 5 of keypoint 2 goes to byte 2 x 128 + 5
            // = 261.
            blob[k * colmap_descriptor_length + j] = static_cast<unsigned char>(d[j]);
        }
    }
    return true;
}

// Loads one image's features by id with two lookups, keypoints then descriptors. image must come
// from read_colmap_images on the same database, since its keypoint count is what the rows are
// compared with. On failure feats is empty.
bool read_colmap_features(const colmap_database& db, const colmap_image& image, feature_set& feats,
                          std::string& error) {
    feats.clear();
    const std::string label = db.path() + ": " + image_label(image.image_id, image.name) + ": ";
    std::string what;
    {
        // The inner scope finalizes this statement before the descriptors are read, so SQLite need
        // not hold both blobs at once.
        colmap_statement k(db, "SELECT rows, cols, data FROM keypoints WHERE image_id = ?");
        if (!k.ok() || !k.bind_int64(1, image.image_id)) {
            error = db.failure("cannot read keypoints");
            return false;
        }
        const colmap_statement::step_result r = k.step();
        if (r == colmap_statement::step_result::error) {
            error = db.failure("cannot read the keypoints of " + image_label(image.image_id, image.name));
            return false;
        }
        // A damaged database can show one row to the images' scan and another,
        // or none, to this lookup: the keypoints must be those the image was read with.
        const std::string changed = ": the database is damaged or changed meanwhile";
        if (r == colmap_statement::step_result::done) {
            // The descriptors need no lookup here: the scan accepted the image with zero keypoints
            // only because it had zero descriptors too.
            if (image.n_keypoints == 0) return true;  // no keypoints
            error = label + "its keypoints row (" + std::to_string(image.n_keypoints) +
                    " keypoints when the images were read) is gone" + changed;
            return false;
        }
        // Fetched in a statement of its own: the order in which call arguments are evaluated is
        // not fixed, and the size must be asked for after the blob.
        const void* blob = k.column_blob(2);
        if (!decode_colmap_keypoints(blob, k.column_bytes(2), k.column_int64(0), k.column_int64(1), feats, what)) {
            error = label + what;
            return false;
        }
        // The row may be valid in itself and still differ from the scan. Matches computed for
        // another number of keypoints would carry wrong indexes, so this is an error.
        if (feats.size() != static_cast<std::size_t>(image.n_keypoints)) {
            error = label + "its keypoints row holds " + std::to_string(feats.size()) + " keypoints, not the " +
                    std::to_string(image.n_keypoints) + " it held when the images were read" + changed;
            feats.clear();
            return false;
        }
    }
    colmap_statement d(db, "SELECT rows, cols, data FROM descriptors WHERE image_id = ?");
    if (!d.ok() || !d.bind_int64(1, image.image_id)) {
        error = db.failure("cannot read descriptors");
        return false;
    }
    const colmap_statement::step_result r = d.step();
    if (r == colmap_statement::step_result::error) {
        error = db.failure("cannot read the descriptors of " + image_label(image.image_id, image.name));
        feats.clear();
        return false;
    }
    bool ok;
    if (r == colmap_statement::step_result::done) {
        // A missing row is decoded as zero descriptors, which passes for an empty set and
        // otherwise gives the usual message, such as "500 keypoints but 0 descriptors".
        ok = decode_colmap_descriptors(nullptr, 0, 0, colmap_descriptor_length, feats, what);
    } else {
        const void* blob = d.column_blob(2);
        ok = decode_colmap_descriptors(blob, d.column_bytes(2), d.column_int64(0), d.column_int64(1), feats, what);
    }
    if (!ok) {
        error = label + what;
        feats.clear();
        return false;
    }
    return true;
}

// Finds the database id for each listed name, so that image_ids[k] belongs to names[k] and
// feats[k]. Names must match exactly. A failure clears the ids already found, so the caller gets a
// full list or an empty one.
bool colmap_image_ids_by_name(const colmap_database& db, const std::vector<colmap_image>& images,
                              const std::vector<std::string>& names, const std::vector<feature_set>& feats,
                              std::vector<std::int64_t>& image_ids, std::string& error) {
    image_ids.clear();
    // The loop indexes feats with positions in names, so both lists must have the same length.
    if (feats.size() != names.size()) {
        error = db.path() + ": " + std::to_string(names.size()) + " image names but " + std::to_string(feats.size()) +
                " keypoint sets";
        return false;
    }
    // Holds pointers into images, which stays unchanged during the call, so no image records are
    // copied.
    std::map<std::string, const colmap_image*> by_name;
    for (const colmap_image& image : images) by_name[image.name] = &image;
    std::map<std::int64_t, std::size_t> listed;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const auto it = by_name.find(names[k]);
        if (it == by_name.end()) {
            error = db.path() + ": the database has no image named " + names[k] +
                    " (names are relative to COLMAP's image folder)";
            image_ids.clear();
            return false;
        }
        const colmap_image& image = *it->second;
        // emplace adds nothing when the id is already there, which is how a name listed a second
        // time is found.
        if (!listed.emplace(image.image_id, k).second) {
            error = db.path() + ": image " + names[k] + " is listed twice";
            image_ids.clear();
            return false;
        }
        // Matches store keypoint numbers, so the key file and the database must at least agree on
        // how many there are; 800 against 1000 is refused. Equal counts pass without the positions
        // being compared.
        if (static_cast<std::size_t>(image.n_keypoints) != feats[k].size()) {
            std::ostringstream ss;
            ss << db.path() << ": " << image_label(image.image_id, image.name) << " has " << image.n_keypoints
               << " keypoints in the database but " << feats[k].size()
               << " in its key file; matches would not address the database's keypoints";
            error = ss.str();
            image_ids.clear();
            return false;
        }
        image_ids.push_back(image.image_id);
    }
    return true;
}
