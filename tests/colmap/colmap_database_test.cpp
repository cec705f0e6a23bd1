// Opening COLMAP databases and reading their images, cameras, keypoints and
// descriptors, on databases built here with COLMAP 3.8's schema.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cli_support.h"
#include "colmap/colmap_database.h"
#include "colmap/colmap_features.h"
#include "colmap_fixture.h"

namespace {

using colmap_fixture::connection;

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. On failure the result is null, and a caller must check it before
// dereferencing.
std::unique_ptr<colmap_database> open_or_fail(const std::string& path, colmap_access access) {
    std::string error;
    std::unique_ptr<colmap_database> db = colmap_database::open(path, access, error);
    EXPECT_TRUE(db) << error;
    return db;
}

TEST(ColmapDatabase, ReadsImagesInIdOrderWithTheirFeaturesExactly) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);
    const auto db = open_or_fail(path, colmap_access::read_only);
    ASSERT_TRUE(db);

    // Reading takes two steps: read_colmap_images collects the ids, names and shapes, then
    // read_colmap_features loads the blobs of one image using that record.
    std::vector<colmap_image> images;
    std::string error;
    ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;
    ASSERT_EQ(images.size(), 3u);
    // The ids have a gap on purpose: image 7 is at position 2, so code that took an id for an
    // index would fail here.
    const std::int64_t ids[] = {1, 2, 7};
    const char* names[] = {"a.jpg", "b.jpg", "sub/c.png"};
    const int counts[] = {4, 5, 3};
    const int seeds[] = {10, 20, 30};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(images[k].image_id, ids[k]);
        EXPECT_EQ(images[k].name, names[k]);
        EXPECT_EQ(images[k].camera_id, 1);
        EXPECT_EQ(images[k].n_keypoints, counts[k]);
        EXPECT_EQ(images[k].keypoint_columns, colmap_keypoint_affine);

        feature_set feats;
        ASSERT_TRUE(read_colmap_features(*db, images[k], feats, error)) << error;
        // The expected features are generated again from the same count and seed as the fixture's,
        // so counts and seeds here must stay in step with what create_small stores.
        const feature_set expected = colmap_fixture::make_features(counts[k], seeds[k]);
        ASSERT_EQ(feats.size(), expected.size());
        for (std::size_t i = 0; i < feats.size(); ++i) {
            // Positions of the fixture are exact in both conventions.
            EXPECT_EQ(feats[i].x, expected[i].x);
            EXPECT_EQ(feats[i].y, expected[i].y);
            // The affine shape holds scale and orientation to float rounding.
            EXPECT_NEAR(feats[i].scale, expected[i].scale, 1e-6 * expected[i].scale);
            EXPECT_NEAR(feats[i].ori, expected[i].ori, 1e-6);
            // Descriptors are compared exactly, with no tolerance, unlike the scale and
            // orientation derived from the affine shape.
            EXPECT_EQ(feats[i].descr, expected[i].descr);
            // The index is the keypoint's row in the blob, counted from 0 for each image.
            EXPECT_EQ(feats[i].index, static_cast<int>(i));
        }
    }
}

// Float32 blobs written by hand: the reader takes each column from its place
// and moves positions by exactly half a pixel.
TEST(ColmapDatabase, DecodesEachKeypointLayout) {
    struct layout_case {
        int cols;
        std::vector<float> row;  // one keypoint as COLMAP stores it
        float x, y, scale, ori;  // as the key file would hold it
    };
    const float s = 2.0f, t = -0.75f;  // scale, orientation (negative: the sign must survive)
    // Positions lose half a pixel: 100.75 becomes 100.25. Two columns carry no shape, so scale 1
    // and orientation 0 are expected. Six columns hold the matrix s * [cos t, -sin t; sin t, cos
    // t], about 1.463, 1.363, -1.363, 1.463 for s = 2 and t = -0.75; the signs of the two sine
    // terms decide the sign of the orientation.
    const layout_case cases[] = {
        {2, {0.5f, 100.75f}, 0.0f, 100.25f, 1.0f, 0.0f},
        {4, {17.5f, 3.0f, s, t}, 17.0f, 2.5f, s, t},
        {6,
         {1024.5f, 0.5f, static_cast<float>(s * std::cos(t)), static_cast<float>(-s * std::sin(t)),
          static_cast<float>(s * std::sin(t)), static_cast<float>(s * std::cos(t))},
         1024.0f, 0.0f, s, t},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.cols);
        // Each value takes 4 bytes, so one keypoint of six columns makes a blob of 24 bytes. The
        // size must agree with the row and column counts passed to the decoder.
        std::vector<unsigned char> blob(c.row.size() * 4);
        std::memcpy(blob.data(), c.row.data(), blob.size());
        feature_set feats;
        std::string what;
        ASSERT_TRUE(decode_colmap_keypoints(blob.data(), blob.size(), 1, c.cols, feats, what)) << what;
        ASSERT_EQ(feats.size(), 1u);
        EXPECT_EQ(feats[0].x, c.x);
        EXPECT_EQ(feats[0].y, c.y);
        EXPECT_NEAR(feats[0].scale, c.scale, 1e-6);
        EXPECT_NEAR(feats[0].ori, c.ori, 1e-6);
        // Four columns store scale and orientation as they are. No trigonometry is involved, so
        // these must match to the last bit, where the six-column layout is allowed rounding.
        if (c.cols == 4) {
            EXPECT_EQ(feats[0].scale, c.scale);
            EXPECT_EQ(feats[0].ori, c.ori);
        }
        // And back: the encoder writes what was read.
        const std::vector<unsigned char> again = encode_colmap_keypoints(feats, c.cols);
        std::vector<float> values(c.row.size());
        std::memcpy(values.data(), again.data(), again.size());
        for (std::size_t v = 0; v < values.size(); ++v) EXPECT_NEAR(values[v], c.row[v], 1e-6) << "column " << v;
        // Positions must survive the round trip exactly, so they are checked again without the
        // tolerance that the shape columns need.
        EXPECT_EQ(values[0], c.row[0]);
        EXPECT_EQ(values[1], c.row[1]);
    }
}

// A key-file position and its COLMAP twin are each one float: the half-pixel
// step is exact unless a power of two lies between them.
TEST(ColmapDatabase, HalfPixelStepIsExactWithinABinade) {
    // Adding 0.5 keeps these values in the same power-of-two range, as 4095 to 4095.5 stays below
    // 4096. 0.5 is the edge case: it lands on 1.0 itself, which a float still holds exactly.
    const float within[] = {0.5f, 1.0f, 113.46f, 299.99f, 767.25f, 4095.0f, 12345.678f};
    for (float v : within) {
        // The sum is formed in double, so the expected value is not itself rounded to float. A
        // float sum would carry the same rounding as the function and hide it.
        EXPECT_EQ(static_cast<double>(position_to_colmap(v)), static_cast<double>(v) + 0.5) << v;
        EXPECT_EQ(position_from_colmap(position_to_colmap(v)), v) << v;
    }
    // 127.6 + 0.5 crosses 128 and loses its last bit: one float step at most.
    const float across = 127.6f;
    // Floats between 128 and 256 are 2^-16 apart, about 1.53e-5, and the tolerance lies just above
    // that one step.
    EXPECT_NEAR(position_from_colmap(position_to_colmap(across)), across, 1.6e-5);
}

TEST(ColmapDatabase, OpensOnlyCompleteColmapSchemas) {
    struct open_case {
        const char* label;
        const char* sql;  // run on a fresh database; null: write `file` instead
        const char* file;
        const char* expected;
    };
    // SQLite accepts a file of zero bytes as an empty database, so that case gets past the file
    // format and fails at the first missing table. The text file is refused earlier, by SQLite
    // itself. In the last case the line break in the quoted schema must appear as "?" in the
    // message.
    const open_case cases[] = {
        {"text file", nullptr, "1000 128\n", "file is not a database"},
        {"empty file", nullptr, "", "no table \"cameras\""},
        {"no geometry table", "DROP TABLE two_view_geometries", nullptr, "no table \"two_view_geometries\""},
        {"keypoints without cols",
         "DROP TABLE keypoints; CREATE TABLE keypoints (image_id INTEGER PRIMARY KEY, rows INTEGER, data BLOB)",
         nullptr, "table \"keypoints\" has no column \"cols\""},
        {"images without name",
         "DROP TABLE images; CREATE TABLE images (image_id INTEGER PRIMARY KEY, camera_id INTEGER)", nullptr,
         "table \"images\" has no column \"name\""},
        {"geometries without tvec",
         "DROP TABLE two_view_geometries; CREATE TABLE two_view_geometries (pair_id INTEGER PRIMARY KEY,"
         " rows INTEGER, cols INTEGER, data BLOB, config INTEGER, F BLOB, E BLOB, H BLOB, qvec BLOB)",
         nullptr, "has no column \"tvec\""},
        // SQLite's message quotes the damaged schema, line break and all.
        {"schema damaged across lines",
         "PRAGMA writable_schema = ON;"
         " UPDATE sqlite_master SET sql = 'CREATE TABLE descriptors (\"x' || char(10) || 'y' WHERE name = 'descriptors'",
         nullptr, "malformed database schema (descriptors) - unrecognized token: \"\"x?y\""},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir dir;
        const std::string path = dir / "db.db";
        if (c.sql) {
            // The case's statements run on a complete schema, so the damage they do is the one
            // thing wrong. This connection goes out of scope before the file is opened for the
            // test, so open() has to parse the stored schema afresh.
            connection raw(path);
            raw.exec(colmap_fixture::schema_sql);
            raw.exec(c.sql);
        } else {
            write_file(path, c.file);
        }
        // Both access modes must refuse the file with the same message; asking for write access
        // must not turn a missing table into something to be created.
        for (colmap_access access : {colmap_access::read_only, colmap_access::read_write}) {
            std::string error;
            EXPECT_FALSE(colmap_database::open(path, access, error));
            // Finding the text at offset 0 means the message starts with the path, not just that
            // it contains it.
            EXPECT_EQ(error.find(path + ": "), 0u) << error;
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
            // An error has to stay on one line, even when it quotes text taken from the database.
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
        // Refusing wrote nothing: the file is as it was.
        if (!c.sql) {
            EXPECT_EQ(read_file(path), c.file);
        }
    }
}

// SQLite's plain open call creates a missing file, which would turn a mistyped path into an empty
// database. The path is therefore checked after the attempt in each mode, read_write being the one
// where creation could happen. A directory exists but gets its own message.
TEST(ColmapDatabase, NeverCreatesADatabase) {
    temp_dir dir;
    for (colmap_access access : {colmap_access::read_only, colmap_access::read_write}) {
        std::string error;
        EXPECT_FALSE(colmap_database::open(dir / "missing.db", access, error));
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
        EXPECT_FALSE(path_exists(dir / "missing.db"));
        EXPECT_FALSE(colmap_database::open(dir.path(), access, error));
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }
}

// Later COLMAP versions add columns and tables; what this module uses is enough.
TEST(ColmapDatabase, IgnoresColumnsItDoesNotUse) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);
    {
        connection raw(path);
        raw.exec("ALTER TABLE images ADD COLUMN extra TEXT; CREATE TABLE rigs (rig_id INTEGER)");
    }
    const auto db = open_or_fail(path, colmap_access::read_write);
    std::vector<colmap_image> images;
    std::string error;
    // The open is not asserted in this test, so `db &&` keeps a failed open from dereferencing a
    // null pointer.
    EXPECT_TRUE(db && read_colmap_images(*db, images, error)) << error;
    EXPECT_EQ(images.size(), 3u);
}

// Corrupt contents are refused with the image and what is wrong, before any
// blob is allocated; read_colmap_images sees every shape problem.
TEST(ColmapDatabase, RefusesFeatureRowsOfAnotherShape) {
    struct content_case {
        const char* label;
        const char* sql;
        const char* expected;
    };
    // Most cases change one thing and keep the rest consistent, so that the intended check is the
    // one that fires: 64 descriptor values come with a blob of 5 * 64 bytes. 4000000000 rows
    // exceed a 32-bit int. 2000000000 fit, but times 6 x 4 they need 48000000000 bytes, so the
    // size has to be computed in 64 bits before it is compared with the 72 bytes present.
    const content_case cases[] = {
        {"descriptors of 64 values", "UPDATE descriptors SET cols = 64, data = zeroblob(5 * 64) WHERE image_id = 2",
         "image 2 (b.jpg): descriptors have 64 values, not 128"},
        {"keypoint blob too short", "UPDATE keypoints SET data = zeroblob(4 * 6 * 4) WHERE image_id = 2",
         "image 2 (b.jpg): keypoints blob holds 96 bytes, not 5 x 6 x 4 = 120"},
        {"keypoint blob too long", "UPDATE keypoints SET data = zeroblob(5 * 6 * 4 + 1) WHERE image_id = 2",
         "keypoints blob holds 121 bytes"},
        {"three keypoint columns", "UPDATE keypoints SET cols = 3, data = zeroblob(5 * 3 * 4) WHERE image_id = 1",
         "image 1 (a.jpg): keypoints have 3 columns, not 2, 4 or 6"},
        {"rows beyond any index", "UPDATE keypoints SET rows = 4000000000 WHERE image_id = 7",
         "image 7 (sub/c.png): keypoints rows 4000000000 is out of range"},
        {"huge rows over a small blob", "UPDATE keypoints SET rows = 2000000000 WHERE image_id = 7",
         "keypoints blob holds 72 bytes, not 2000000000 x 6 x 4"},
        {"negative rows", "UPDATE descriptors SET rows = -1 WHERE image_id = 7", "descriptors rows -1 is out of range"},
        {"descriptor count differs",
         "UPDATE descriptors SET rows = 4, data = substr(data, 1, 4 * 128) WHERE image_id = 2",
         "image 2 (b.jpg): 5 keypoints but 4 descriptors"},
        {"descriptors missing", "DELETE FROM descriptors WHERE image_id = 1", "4 keypoints but 0 descriptors"},
        {"rows as text", "UPDATE keypoints SET rows = 'five' WHERE image_id = 2", "rows or cols is not an integer"},
        {"data as text", "UPDATE keypoints SET data = 'abc' WHERE image_id = 2", "data is not a blob"},
        {"camera id as text", "UPDATE images SET camera_id = 'one' WHERE image_id = 2", "not of COLMAP's type"},
        {"name with a line break",
         "UPDATE images SET name = 'b' || char(10) || '.jpg' WHERE image_id = 2;"
         " UPDATE keypoints SET cols = 3 WHERE image_id = 2",
         "image 2 (b?.jpg): keypoints have 3 columns"},
    };
    for (const content_case& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir dir;
        const std::string path = dir / "db.db";
        colmap_fixture::create_small(path);
        {
            // SQLite's column types are affinities, not constraints: 'five' stays text in an
            // INTEGER column, and the update succeeds. Such values do reach the reader, which has
            // to check the type of what it gets.
            connection raw(path);
            raw.exec(c.sql);
        }
        const auto db = open_or_fail(path, colmap_access::read_only);
        ASSERT_TRUE(db);
        std::vector<colmap_image> images;
        std::string error;
        // One bad image among three fails the whole read, and the list must come back empty, so a
        // caller cannot go on with the images that were read before it. The name with a line break
        // is given bad keypoint columns as well, since a message is needed to see how the name is
        // printed.
        EXPECT_FALSE(read_colmap_images(*db, images, error));
        EXPECT_TRUE(images.empty());
        EXPECT_EQ(error.find(path + ": "), 0u) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// The blob readers themselves, reached through read_colmap_features after the
// shapes passed: values that are not numbers, and blobs changed since.
TEST(ColmapDatabase, RefusesKeypointValuesThatAreNotNumbers) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);
    {
        // The update swaps the first 4 bytes and keeps the length: substr counts from 1, so 5
        // starts at the second float. The cast is needed because || yields text in SQLite, which
        // the reader would refuse for its type instead of its value.
        connection raw(path);
        // A quiet NaN (0x7fc00000, little-endian) as the first keypoint's x.
        raw.exec("UPDATE keypoints SET data = CAST(X'0000C07F' || substr(data, 5) AS BLOB) WHERE image_id = 2");
    }
    const auto db = open_or_fail(path, colmap_access::read_only);
    ASSERT_TRUE(db);
    std::vector<colmap_image> images;
    std::string error;
    // The scan of the images still succeeds, since the shape is right and values are not looked at
    // until the features are read.
    ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;
    feature_set feats;
    // Position 1 holds image 2, because the images come in id order.
    EXPECT_FALSE(read_colmap_features(*db, images[1], feats, error));
    EXPECT_TRUE(feats.empty());
    EXPECT_NE(error.find("image 2 (b.jpg): keypoint 0: position or shape is not a finite number"), std::string::npos)
        << error;

    // A stale image record (rows as read before a change) cannot make the reader
    // overrun, nor pass the row as it is now for the image (a damaged database
    // showed one row to the images' scan and another, or none, to the lookup).
    colmap_image stale = images[0];
    // The row holds 4 keypoints. A reader that trusted the record would expect 1000 x 6 x 4 =
    // 24000 bytes from a blob of 96, so the count has to be compared with the row first.
    stale.n_keypoints = 1000;
    EXPECT_FALSE(read_colmap_features(*db, stale, feats, error));
    EXPECT_TRUE(feats.empty());
    EXPECT_EQ(error, path + ": image 1 (a.jpg): its keypoints row holds 4 keypoints, not the 1000 it held when the "
                            "images were read: the database is damaged or changed meanwhile");
    {
        // `db` stays open while a second connection deletes the row, so the next read meets a
        // database that changed after its images were listed.
        connection raw(path);
        raw.exec("DELETE FROM keypoints WHERE image_id = 1");
    }
    // images[0] still says 4 keypoints, so a missing row is an error here. With a recorded count
    // of 0 the same absence is accepted, as the next test shows.
    EXPECT_FALSE(read_colmap_features(*db, images[0], feats, error));
    EXPECT_EQ(error, path + ": image 1 (a.jpg): its keypoints row (4 keypoints when the images were read) is gone: "
                            "the database is damaged or changed meanwhile");
}

TEST(ColmapDatabase, ImagesWithoutFeaturesHaveNoKeypoints) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);
    {
        connection raw(path);
        // Two ways to have no features: image 1 has no rows in either table, while image 2 has
        // rows that say 0 with a NULL blob. NULL is accepted here because 0 rows need no bytes,
        // although other non-blob data is refused.
        raw.exec("DELETE FROM keypoints WHERE image_id = 1; DELETE FROM descriptors WHERE image_id = 1;"
                 "UPDATE keypoints SET rows = 0, data = NULL WHERE image_id = 2;"
                 "UPDATE descriptors SET rows = 0, data = NULL WHERE image_id = 2");
    }
    const auto db = open_or_fail(path, colmap_access::read_only);
    ASSERT_TRUE(db);
    std::vector<colmap_image> images;
    std::string error;
    ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;
    // Images 1 and 2 are the ones changed above. Reading their features must succeed with an empty
    // set, so that callers need no special case for such images.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(images[k].n_keypoints, 0);
        feature_set feats;
        EXPECT_TRUE(read_colmap_features(*db, images[k], feats, error)) << error;
        EXPECT_TRUE(feats.empty());
    }
}

TEST(ColmapDatabase, CalibrationsInKeyFilePixels) {
    // K is row by row: fx, 0, cx, 0, fy, cy, 0, 0, 1. The principal point moves by the same half
    // pixel as the keypoints, so 320 becomes 319.5, while focal lengths are lengths and stay as
    // they are.
    struct camera_case {
        const char* label;
        int model;
        std::vector<double> params;
        bool has_K;
        std::array<double, 9> K;
    };
    // The SIMPLE_ models and RADIAL have one focal length, which fills both diagonal places;
    // PINHOLE and OPENCV have two. The radial and tangential terms do not enter K. The fisheye,
    // FOV and unknown models give no K, and neither does a focal length of 0, whose matrix could
    // not be inverted.
    const camera_case cases[] = {
        {"SIMPLE_PINHOLE", 0, {700, 320, 240}, true, {700, 0, 319.5, 0, 700, 239.5, 0, 0, 1}},
        {"PINHOLE", 1, {700, 710, 320, 240}, true, {700, 0, 319.5, 0, 710, 239.5, 0, 0, 1}},
        {"SIMPLE_RADIAL", 2, {720, 300, 225, 0.01}, true, {720, 0, 299.5, 0, 720, 224.5, 0, 0, 1}},
        {"RADIAL", 3, {720, 300, 225, 0.01, 0.02}, true, {720, 0, 299.5, 0, 720, 224.5, 0, 0, 1}},
        {"OPENCV", 4, {700, 710, 320, 240, 0.1, 0.01, 0, 0}, true, {700, 0, 319.5, 0, 710, 239.5, 0, 0, 1}},
        {"OPENCV_FISHEYE", 5, {700, 710, 320, 240, 0.1, 0.01, 0, 0}, false, {}},
        {"FOV", 7, {700, 710, 320, 240, 0.5}, false, {}},
        {"unknown model", 42, {1, 2}, false, {}},
        {"focal length 0", 0, {0, 320, 240}, false, {}},
    };
    temp_dir dir;
    const std::string path = dir / "db.db";
    {
        connection raw(path);
        raw.exec(colmap_fixture::schema_sql);
        // Camera ids are k + 1, so they start at 1 and the lookups below must use the same offset.
        for (std::size_t k = 0; k < std::size(cases); ++k)
            raw.add_camera(static_cast<std::int64_t>(k + 1), cases[k].model, 640, 480, cases[k].params);
    }
    const auto db = open_or_fail(path, colmap_access::read_only);
    ASSERT_TRUE(db);
    std::vector<colmap_camera> cameras;
    std::string error;
    // Reading must not fail on a model it does not know: camera 42 is listed with its parameters,
    // and just the calibration is refused later.
    ASSERT_TRUE(read_colmap_cameras(*db, cameras, error)) << error;
    ASSERT_EQ(cameras.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].label);
        const colmap_camera* camera = find_colmap_camera(cameras, static_cast<std::int64_t>(k + 1));
        ASSERT_TRUE(camera);
        EXPECT_EQ(camera->width, 640);
        EXPECT_EQ(camera->params, cases[k].params);
        std::array<double, 9> K{};
        // The return value tells whether K is usable. K is compared below just when a calibration
        // is expected, so its contents after a refusal are left open.
        EXPECT_EQ(colmap_calibration(*camera, K), cases[k].has_K);
        if (cases[k].has_K) {
            EXPECT_EQ(K, cases[k].K);
        }
    }
    // An id that is not in the list gives a null pointer, so callers have to test the result.
    EXPECT_FALSE(find_colmap_camera(cameras, 99));
}

TEST(ColmapDatabase, RefusesCameraParametersOfAnotherCount) {
    struct params_case {
        const char* label;
        const char* sql;
        const char* expected;
    };
    // Parameters are 8 bytes each: 24 bytes hold 3, one short of SIMPLE_RADIAL's focal length,
    // centre and distortion term, and 31 bytes are no multiple of 8. The last case stores text,
    // which SQLite keeps as text in a BLOB column.
    const params_case cases[] = {
        {"SIMPLE_RADIAL with 3", "INSERT INTO cameras VALUES (1, 2, 640, 480, zeroblob(24), 0)",
         "camera 1: SIMPLE_RADIAL has 4 parameters, not 3"},
        {"not whole float64", "INSERT INTO cameras VALUES (1, 2, 640, 480, zeroblob(31), 0)",
         "camera 1: params blob of 31 bytes is not a list of float64"},
        {"params as text", "INSERT INTO cameras VALUES (1, 2, 640, 480, 'f=700', 0)", "not of COLMAP's type"},
    };
    for (const params_case& c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir dir;
        const std::string path = dir / "db.db";
        {
            connection raw(path);
            raw.exec(colmap_fixture::schema_sql);
            raw.exec(c.sql);
        }
        const auto db = open_or_fail(path, colmap_access::read_only);
        ASSERT_TRUE(db);
        std::vector<colmap_camera> cameras;
        std::string error;
        EXPECT_FALSE(read_colmap_cameras(*db, cameras, error));
        // As with images, a refused camera leaves the list empty instead of partly filled.
        EXPECT_TRUE(cameras.empty());
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// Key files imported into an existing database: list names find their ids,
// and key files that do not fit the database's keypoints are refused.
TEST(ColmapDatabase, MapsListNamesToImageIds) {
    temp_dir dir;
    const std::string path = dir / "db.db";
    colmap_fixture::create_small(path);
    const auto db = open_or_fail(path, colmap_access::read_only);
    ASSERT_TRUE(db);
    std::vector<colmap_image> images;
    std::string error;
    ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;

    // The sets match the images by size alone: 3, 4 and 5 features for sub/c.png, a.jpg and b.jpg.
    // They are made with seed 0, not the seeds of the fixture, so the mapping has to compare
    // counts and not contents.
    const std::vector<feature_set> feats = {colmap_fixture::make_features(3, 0), colmap_fixture::make_features(4, 0),
                                            colmap_fixture::make_features(5, 0)};
    std::vector<std::int64_t> ids;
    // The ids come back in the order of the names given, not in database order, so ids[k] belongs
    // to names[k] and feats[k].
    ASSERT_TRUE(colmap_image_ids_by_name(*db, images, {"sub/c.png", "a.jpg", "b.jpg"}, feats, ids, error)) << error;
    EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 1, 2}));

    struct name_case {
        std::vector<std::string> names;
        std::vector<int> counts;
        const char* expected;
    };
    // Names must match whole and in case: c.png does not find sub/c.png, though its count of 3
    // would fit. In the last case b.jpg passes with 5 and a.jpg fails with 5 against 4, so the
    // message must name the second image.
    const name_case cases[] = {
        {{"a.jpg", "c.png"}, {4, 3}, "the database has no image named c.png"},
        {{"a.jpg", "A.JPG"}, {4, 4}, "no image named A.JPG"},
        {{"a.jpg", "a.jpg"}, {4, 4}, "image a.jpg is listed twice"},
        {{"b.jpg", "a.jpg"}, {5, 5},
         "image 1 (a.jpg) has 4 keypoints in the database but 5 in its key file"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<feature_set> sets;
        // One feature set per name, in the same order, since the function pairs the two lists by
        // position.
        for (int n : c.counts) sets.push_back(colmap_fixture::make_features(n, 0));
        EXPECT_FALSE(colmap_image_ids_by_name(*db, images, c.names, sets, ids, error));
        // `ids` still holds 7, 1, 2 from the successful call when the first case runs, so this
        // also shows that a failure clears earlier results.
        EXPECT_TRUE(ids.empty());
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

}  // namespace
