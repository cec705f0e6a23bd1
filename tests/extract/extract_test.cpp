// pellanor-extract end to end: bad inputs each with its line, the same key
// files for any thread count, key files that pellanor-match reads, a COLMAP
// database that the module's reader reads back as the key files, and the
// EXIF orientation and focal length. Images are drawn at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_support.h"
#include "colmap/colmap_database.h"
#include "colmap/colmap_features.h"
#include "colmap_fixture.h"
#include "io/input_files.h"
#include "extract/sift_extraction.h"

namespace {

const std::string extract_bin = PELLANOR_EXTRACT_BIN;
const std::string data_dir = std::string(PELLANOR_SOURCE_DIR) + "/tests/data/extract";

// A scene of discs and bars on a smooth background: a few hundred SIFT keypoints.
cv::Mat scene(int width, int height, unsigned seed) {
    cv::Mat img(height, width, CV_8UC3, cv::Scalar(120, 130, 140));
    std::mt19937 rng(seed);
    for (int k = 0; k < width * height / 800; ++k) {
        const cv::Scalar colour(rng() % 256, rng() % 256, rng() % 256);
        const cv::Point c(static_cast<int>(rng() % width), static_cast<int>(rng() % height));
        if (k % 3)
            cv::circle(img, c, 2 + static_cast<int>(rng() % 9), colour, -1);
        else
            cv::rectangle(img, c, c + cv::Point(3 + rng() % 12, 3 + rng() % 12), colour, -1);
    }
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0.8);
    return img;
}

// The scene turned by a few degrees and shifted: a second view that matches the first.
cv::Mat second_view(const cv::Mat& img) {
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(img.cols / 2.0f, img.rows / 2.0f), 6.0, 1.05);
    cv::Mat out;
    cv::warpAffine(img, out, m, img.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

std::vector<std::uint8_t> encode(const std::string& ext, const cv::Mat& img) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(ext, img, bytes));
    return bytes;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// An EXIF block (little-endian TIFF) with the orientation and the 35 mm focal
// length, put right after a JPEG's start marker.
std::vector<std::uint8_t> with_exif(const std::vector<std::uint8_t>& jpeg, int orientation, int focal_35mm) {
    std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto u16 = [&](unsigned v) {
        tiff.push_back(v & 0xff);
        tiff.push_back(v >> 8);
    };
    const auto u32 = [&](unsigned v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    u16(2);                                      // IFD0: two entries
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);  // Orientation, SHORT
    u16(0x8769), u16(4), u32(1), u32(38);         // the Exif IFD's offset, LONG
    u32(0);
    u16(1);                                      // Exif IFD at 38: one entry
    u16(0xa405), u16(3), u32(1), u16(focal_35mm), u16(0);  // FocalLengthIn35mmFilm
    u32(0);
    std::vector<std::uint8_t> app1 = {0xff, 0xe1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
    app1[3] = static_cast<std::uint8_t>((app1.size() - 2) & 0xff);
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

feature_set read_keys(const std::string& path) {
    feature_set feats;
    std::string error;
    EXPECT_TRUE(read_key_file(path, feats, error)) << error;
    return feats;
}

}  // namespace

// Every kind of bad or unusual input in one folder: the bad ones each give
// their line and no key file, the others are converted to 8-bit grey and
// extracted, and the run ends with status 1.
TEST(Extract, BadInputsEachGiveTheirLineAndTheOthersAreExtracted) {
    temp_dir dir;
    const cv::Mat colour = scene(320, 240, 1);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::Mat deep;
    grey.convertTo(deep, CV_16U, 257.0);  // 16 bits whose top byte is the 8-bit image

    write_bytes(dir / "colour.jpg", encode(".jpg", colour));
    write_bytes(dir / "grey.png", encode(".png", grey));
    write_bytes(dir / "deep.png", encode(".png", deep));
    write_file(dir / "cmyk.jpg", read_file(data_dir + "/cmyk.jpg"));
    write_bytes(dir / "huge.png", encode(".png", scene(400, 300, 2)));
    write_file(dir / "text.jpg", "not an image, only a name that says so\n");
    write_file(dir / "empty.png", "");
    ASSERT_EQ(symlink("nowhere.jpg", (dir / "unreadable.jpg").c_str()), 0);
    write_file(dir / "notes.txt", "not named as an image: passed over\n");

    struct expected {
        const char* file;
        const char* line;  // "" when the image is extracted
    };
    const std::string d = dir.path() + "/";
    const std::vector<expected> cases = {
        {"colour.jpg", ""},
        {"grey.png", ""},
        {"deep.png", ""},
        {"cmyk.jpg", ""},
        {"huge.png", "400 x 300 pixels, more than the limit of 100000 (--max-pixels)"},
        {"text.jpg", "not an image file that can be decoded (JPEG, PNG, TIFF, BMP, WebP, PNM, JPEG 2000)"},
        {"empty.png", "empty file (0 bytes), no image"},
        {"unreadable.jpg", "cannot be read (No such file or directory)"},
    };
    const run_result r = run_program(extract_bin, {dir.path(), "--max-pixels", "100000", "--threads", "3"}, ".");
    EXPECT_EQ(r.status, 1) << r.err;
    std::string listed;
    for (const expected& c : cases) {
        const std::string key = d + noext(c.file) + ".key";
        if (*c.line) {
            EXPECT_TRUE(has_line(r.err, "[ERROR] " + d + c.file + ": " + c.line)) << c.file << "\n" << r.err;
            EXPECT_FALSE(path_exists(key)) << c.file;
        } else {
            EXPECT_EQ(r.err.find(c.file), std::string::npos) << c.file << "\n" << r.err;
            EXPECT_GT(read_keys(key).size(), 50u) << c.file;
            listed += c.file;
            listed += "\n";
        }
    }
    EXPECT_EQ(read_file(dir / "list.txt"), "cmyk.jpg\ncolour.jpg\ndeep.png\ngrey.png\n");
    // 16 bits are brought down to the 8 they were made from: the same keypoints.
    EXPECT_EQ(read_file(dir / "deep.key"), read_file(dir / "grey.key"));
    for (const std::string& name : list_dir(dir.path())) EXPECT_EQ(name.find(".pellanor-"), std::string::npos) << name;
}

// The key files do not depend on the thread count, pellanor-match reads them
// and matches the two views, and a COLMAP database holds the same keypoints.
TEST(Extract, SameKeysForAnyThreadCountMatchedAndInTheDatabase) {
    temp_dir one, four;
    const cv::Mat a = scene(480, 360, 3);
    const std::vector<std::pair<std::string, cv::Mat>> images = {
        {"a.jpg", a}, {"b.jpg", second_view(a)}, {"c.png", scene(360, 480, 4)}, {"d.jpg", scene(300, 300, 5)}};
    for (const temp_dir* dir : {&one, &four})
        for (const auto& im : images) ASSERT_TRUE(cv::imwrite(*dir / im.first, im.second));

    const run_result r1 = run_program(extract_bin, {one.path(), "--threads", "1"}, ".");
    const run_result r4 = run_program(extract_bin, {four.path(), "--threads", "4"}, ".");
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(r4.status, 0) << r4.err;
    for (const char* key : {"a.key", "b.key", "c.key", "d.key", "list.txt"})
        EXPECT_EQ(read_file(one / key), read_file(four / key)) << key;
    EXPECT_EQ(read_file(one / "list.txt"), "a.jpg\nb.jpg\nc.png\nd.jpg\n");
    EXPECT_NE(r1.out.find("4 images"), std::string::npos) << r1.out;

    const run_result m = run_program(PELLANOR_MATCH_BIN, {one / "list.txt", one / "matches.txt"}, ".");
    ASSERT_EQ(m.status, 0) << m.err;
    const std::string matches = read_file(one / "matches.txt");
    const std::string::size_type at = matches.find("0 1\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stoi(matches.substr(at + 4)), 30) << "the two views of one scene";

    // The same images into a database: the key files' keypoints, COLMAP's pixels.
    const std::string db_path = four / "db.db";
    const run_result rd = run_program(extract_bin, {four.path(), "--colmap-database", db_path}, ".");
    ASSERT_EQ(rd.status, 0) << rd.err;
    std::string error;
    const std::unique_ptr<colmap_database> db = colmap_database::open(db_path, colmap_access::read_only, error);
    ASSERT_TRUE(db) << error;
    std::vector<colmap_image> stored;
    ASSERT_TRUE(read_colmap_images(*db, stored, error)) << error;
    ASSERT_EQ(stored.size(), 4u);
    for (std::size_t k = 0; k < stored.size(); ++k) {
        EXPECT_EQ(stored[k].name, images[k].first);
        EXPECT_EQ(stored[k].image_id, static_cast<std::int64_t>(k + 1));
        feature_set from_db;
        ASSERT_TRUE(read_colmap_features(*db, stored[k], from_db, error)) << error;
        const feature_set from_key = read_keys(four / (noext(images[k].first) + ".key"));
        ASSERT_EQ(from_db.size(), from_key.size());
        for (std::size_t i = 0; i < from_db.size(); ++i) {
            EXPECT_NEAR(from_db[i].x, from_key[i].x, 1e-3);
            EXPECT_NEAR(from_db[i].y, from_key[i].y, 1e-3);
            EXPECT_NEAR(from_db[i].scale, from_key[i].scale, 1e-3 * from_key[i].scale);
            EXPECT_EQ(from_db[i].descr, from_key[i].descr);
        }
    }
    // No EXIF: COLMAP's own guess, 1.2 times the longer side, not flagged.
    colmap_fixture::connection raw(db_path);
    EXPECT_EQ(raw.rows("SELECT camera_id, model, width, height, prior_focal_length FROM cameras ORDER BY camera_id"),
              (std::vector<std::string>{"1|2|480|360|0", "2|2|480|360|0", "3|2|360|480|0", "4|2|300|300|0"}));
    std::vector<colmap_camera> cameras;
    ASSERT_TRUE(read_colmap_cameras(*db, cameras, error)) << error;
    EXPECT_EQ(cameras[2].params, (std::vector<double>{576, 180, 240, 0}));

    // An existing database is not replaced without --overwrite.
    const run_result again = run_program(extract_bin, {four.path(), "--colmap-database", db_path}, ".");
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(has_line(again.err, "[ERROR] " + db_path + ": exists already (--overwrite replaces it)")) << again.err;
    EXPECT_EQ(run_program(extract_bin, {four.path(), "--colmap-database", db_path, "--overwrite"}, ".").status, 0);
}

// A JPEG whose EXIF data turns it a quarter turn and gives a 35 mm focal
// length. Key files are of the turned image, as a viewer shows it; a COLMAP
// database has the image as stored, as COLMAP reads it, unless told
// otherwise. Either way the camera has the focal length, flagged as known.
TEST(Extract, ExifOrientationAndFocalLength) {
    temp_dir dir;
    const std::vector<std::uint8_t> jpeg = encode(".jpg", scene(320, 240, 6));
    write_bytes(dir / "turned.jpg", with_exif(jpeg, 6, 28));
    write_bytes(dir / "plain.jpg", jpeg);
    // The same decoded pixels turned by hand, kept losslessly.
    cv::Mat turned;
    cv::rotate(cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE), turned, cv::ROTATE_90_CLOCKWISE);
    ASSERT_TRUE(cv::imwrite(dir / "reference.png", turned));

    const run_result keys = run_program(extract_bin, {dir.path()}, ".");
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(read_file(dir / "turned.key"), read_file(dir / "reference.key"));

    struct database_case {
        std::vector<std::string> options;
        const char* camera;     // turned.jpg's camera: width, height, prior_focal_length
        const char* same_as;    // the image whose keypoints turned.jpg's equal
    };
    const std::vector<database_case> cases = {
        {{}, "320|240|1", "plain.jpg"},
        {{"--exif-orientation", "on"}, "240|320|1", "reference.png"},
    };
    for (const database_case& c : cases) {
        const std::string db_path = dir / "db.db";
        std::vector<std::string> args = {dir.path(), "--colmap-database", db_path, "--overwrite"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const run_result r = run_program(extract_bin, args, ".");
        ASSERT_EQ(r.status, 0) << r.err;
        colmap_fixture::connection raw(db_path);
        EXPECT_EQ(raw.rows("SELECT width, height, prior_focal_length FROM cameras JOIN images USING (camera_id) "
                           "WHERE name = 'turned.jpg'"),
                  std::vector<std::string>{c.camera});
        std::string error;
        const std::unique_ptr<colmap_database> db = colmap_database::open(db_path, colmap_access::read_only, error);
        ASSERT_TRUE(db) << error;
        std::vector<colmap_camera> cameras;
        ASSERT_TRUE(read_colmap_cameras(*db, cameras, error)) << error;
        std::vector<colmap_image> images;
        ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;
        ASSERT_EQ(images.size(), 3u);  // plain.jpg, reference.png, turned.jpg
        EXPECT_NEAR(cameras[2].params[0], 28.0 * std::hypot(240.0, 320.0) / 43.2666, 1e-3);
        EXPECT_EQ(raw.rows("SELECT prior_focal_length FROM cameras ORDER BY camera_id"),
                  (std::vector<std::string>{"0", "0", "1"}));
        feature_set exif, same;
        ASSERT_TRUE(read_colmap_features(*db, images[2], exif, error)) << error;
        ASSERT_TRUE(read_colmap_features(*db, images[std::string(c.same_as) == "plain.jpg" ? 0 : 1], same, error))
            << error;
        ASSERT_GT(exif.size(), 50u);
        ASSERT_EQ(exif.size(), same.size());
        for (std::size_t i = 0; i < exif.size(); ++i) {
            EXPECT_EQ(exif[i].x, same[i].x);
            EXPECT_EQ(exif[i].y, same[i].y);
        }
    }
}

// Bad options: status 2 and one line, before any image is read.
TEST(Extract, BadOptionsAreRefused) {
    temp_dir dir;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--max-features", "0"}, "--max-features 0: must be a whole number from 1 to 1000000"},
        {{"--root-sift", "yes"}, "--root-sift yes: must be on or off"},
        {{"--contrast-threshold", "nan"}, "--contrast-threshold nan: must be a finite number above 0"},
        {{"--max-memory", "lots"}, "--max-memory lots: must be a size such as 512M or 4G"},
        {{"--overwrite"}, "--overwrite: replaces a database, and asks for --colmap-database"},
        {{"--colour"}, "--colour: unknown option"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {dir.path()};
        args.insert(args.end(), c.first.begin(), c.first.end());
        const run_result r = run_program(extract_bin, args, ".");
        EXPECT_EQ(r.status, 2) << c.second;
        EXPECT_EQ(r.err, "pellanor-extract: " + c.second + " (see pellanor-extract --help)\n");
    }
    EXPECT_FALSE(path_exists(dir / "list.txt"));
}

// COLMAP's bytes: plain SIFT rounded and clamped; RootSIFT the square root of
// the L1-normalised descriptor, times 512.
TEST(Extract, DescriptorBytes) {
    std::vector<float> d(sift_descriptor_length, 0.0f);
    d[0] = 300.4f;
    d[1] = 100.6f;
    d[2] = 0.4f;
    d[3] = 99.0f;
    std::vector<std::uint8_t> plain(sift_descriptor_length), root(sift_descriptor_length);
    descriptor_to_bytes(d.data(), false, plain.data());
    descriptor_to_bytes(d.data(), true, root.data());
    EXPECT_EQ(std::vector<int>(plain.begin(), plain.begin() + 5), (std::vector<int>{255, 101, 0, 99, 0}));
    const double l1 = 300.4 + 100.6 + 0.4 + 99.0;
    EXPECT_EQ(root[0], 255);  // 512 * sqrt(300.4 / l1) = 397 does not fit a byte
    EXPECT_EQ(root[1], std::lround(512 * std::sqrt(100.6 / l1)));
    EXPECT_EQ(root[2], std::lround(512 * std::sqrt(0.4 / l1)));
    EXPECT_EQ(root[4], 0);
}
