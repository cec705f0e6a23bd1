// The module against COLMAP itself (Debian's colmap 3.8): keypoints imported
// by `colmap feature_importer` read back as the sample's key files, matches
// of the sample written by the module reconstructed by `colmap mapper`, and
// the whole flow of feature_importer, pellanor-match --colmap-database and
// mapper. Skipped where colmap is not installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "colmap/colmap_database.h"
#include "colmap/colmap_features.h"
#include "colmap/colmap_matches.h"
#include "io/input_files.h"
#include "io/match_file.h"
#include "ostrel/sfm/matrix.h"

namespace {

const std::string sample = std::string(PELLANOR_SOURCE_DIR) + "/data/sample";

std::vector<std::string> list_tokens() {
    std::ifstream in(sample + "/list.txt");
    std::vector<std::string> names;
    std::string token;
    while (in >> token) names.push_back(token);
    return names;
}

feature_set sample_keys(const std::string& image) {
    feature_set feats;
    std::string error;
    if (!read_key_file(key_file_path(sample + "/list.txt", image), feats, error)) ADD_FAILURE() << error;
    return feats;
}

// COLMAP's import text: "n 128", then one line "x y scale orientation d1 .. d128"
// per keypoint, positions moved to COLMAP's convention. %.17g of a float is
// exact, so COLMAP stores exactly position_to_colmap(v).
std::string colmap_import_text(const feature_set& feats) {
    std::string text = std::to_string(feats.size()) + " 128\n";
    char buf[64];
    for (const feature& f : feats) {
        for (const float v : {position_to_colmap(f.x), position_to_colmap(f.y), f.scale, f.ori}) {
            std::snprintf(buf, sizeof buf, "%.17g ", static_cast<double>(v));
            text += buf;
        }
        for (double d : f.descr) text += std::to_string(static_cast<int>(d)) + " ";
        text += "\n";
    }
    return text;
}

struct colmap_project {
    std::string colmap = find_on_path("colmap");
    temp_dir dir;
    std::string db = dir / "database.db";
    std::string images = dir / "images";

    // Images of the sample and their keypoints, imported by COLMAP.
    void import_sample() {
        ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "import").c_str(), 0755), 0);
        for (const std::string& name : list_tokens()) {
            write_file(images + "/" + name, read_file(sample + "/" + name));
            write_file(dir / ("import/" + name + ".txt"), colmap_import_text(sample_keys(name)));
        }
        run("feature_importer", {"--database_path", db, "--image_path", images, "--import_path", dir / "import"});
    }

    void run(const std::string& command, std::vector<std::string> args) {
        args.insert(args.begin(), command);
        const run_result r = run_program(colmap, args, dir.path());
        ASSERT_EQ(r.status, 0) << "colmap " << command << ":\n" << r.out << r.err;
    }
};

#define SKIP_WITHOUT_COLMAP(project)                                                                        \
    if ((project).colmap.empty())                                                                           \
    GTEST_SKIP() << "colmap is not on PATH: install Debian's colmap package to check the database module " \
                    "against COLMAP itself"

TEST(ColmapEndToEnd, ImportedKeypointsReadBackAsTheKeyFiles) {
    colmap_project project;
    SKIP_WITHOUT_COLMAP(project);
    project.import_sample();
    std::string error;
    const auto db = colmap_database::open(project.db, colmap_access::read_only, error);
    ASSERT_TRUE(db) << error;
    std::vector<colmap_image> images;
    ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;
    std::vector<colmap_camera> cameras;
    ASSERT_TRUE(read_colmap_cameras(*db, cameras, error)) << error;
    ASSERT_EQ(images.size(), 4u);

    for (const colmap_image& image : images) {
        SCOPED_TRACE(image.name);
        const feature_set keys = sample_keys(image.name);
        feature_set feats;
        ASSERT_TRUE(read_colmap_features(*db, image, feats, error)) << error;
        // COLMAP 3.8 stores the affine shape.
        EXPECT_EQ(image.keypoint_columns, colmap_keypoint_affine);
        ASSERT_EQ(feats.size(), keys.size());
        int exact = 0;
        for (std::size_t k = 0; k < feats.size(); ++k) {
            SCOPED_TRACE(k);
            const feature& f = feats[k];
            const feature& key = keys[k];
            // x is the column, y the row; the half pixel comes off exactly,
            // unless the +0.5 crossed a power of two (then one float step).
            for (const auto& v : {std::make_pair(f.x, key.x), std::make_pair(f.y, key.y)}) {
                if (static_cast<double>(position_to_colmap(v.second)) == static_cast<double>(v.second) + 0.5) {
                    EXPECT_EQ(v.first, v.second);
                    ++exact;
                } else {
                    EXPECT_NEAR(v.first, v.second, 6.2e-5);
                }
            }
            EXPECT_NEAR(f.scale, key.scale, 1e-6 * key.scale);
            // Same sign: COLMAP's shape turns by the key file's orientation.
            EXPECT_NEAR(f.ori, key.ori, 1e-6);
            EXPECT_EQ(f.descr, key.descr);
        }
        EXPECT_GT(exact, static_cast<int>(feats.size()));  // most of the 2n positions

        // The importer's default camera: SIMPLE_RADIAL, f = 1.2 x the longer side, principal
        // point at the image centre, which in key-file pixels lies half a pixel lower.
        const colmap_camera* camera = find_colmap_camera(cameras, image.camera_id);
        ASSERT_TRUE(camera);
        std::array<double, 9> K{};
        ASSERT_TRUE(colmap_calibration(*camera, K));
        EXPECT_EQ(K[0], 1.2 * static_cast<double>(std::max(camera->width, camera->height)));
        EXPECT_EQ(K[2], (static_cast<double>(camera->width) - 1.0) / 2.0);
        EXPECT_EQ(K[5], (static_cast<double>(camera->height) - 1.0) / 2.0);
    }
}

typedef std::array<double, 9> mat3;

// Hartley's normalised eight-point fit of x2' F x1 = 0 on the given matches.
mat3 fit_fundamental(const std::vector<std::array<double, 4>>& m) {
    double c[4] = {0, 0, 0, 0}, d[2] = {0, 0};
    for (const auto& p : m)
        for (int k = 0; k < 4; ++k) c[k] += p[k] / m.size();
    for (const auto& p : m) {
        d[0] += std::hypot(p[0] - c[0], p[1] - c[1]) / m.size();
        d[1] += std::hypot(p[2] - c[2], p[3] - c[3]) / m.size();
    }
    const double s1 = std::sqrt(2.0) / d[0], s2 = std::sqrt(2.0) / d[1];
    std::vector<double> A;
    for (const auto& p : m) {
        const double x1 = (p[0] - c[0]) * s1, y1 = (p[1] - c[1]) * s1;
        const double x2 = (p[2] - c[2]) * s2, y2 = (p[3] - c[3]) * s2;
        for (double v : {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0}) A.push_back(v);
    }
    double f[9];
    matrix_minimum_unit_norm_solution(static_cast<int>(m.size()), 9, A.data(), f);
    double U[9], S[3], VT[9];
    dgesvd_driver(3, 3, f, U, S, VT);
    S[2] = 0.0;
    double US[9], Fn[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) US[3 * i + j] = U[3 * i + j] * S[j];
    matrix_product(3, 3, 3, 3, US, VT, Fn);
    // F = T2' Fn T1 with T = [s 0 -s cx; 0 s -s cy; 0 0 1].
    const double T1[9] = {s1, 0, -s1 * c[0], 0, s1, -s1 * c[1], 0, 0, 1};
    const double T2t[9] = {s2, 0, 0, 0, s2, 0, -s2 * c[2], -s2 * c[3], 1};
    double tmp[9];
    mat3 F;
    matrix_product(3, 3, 3, 3, const_cast<double*>(T2t), Fn, tmp);
    matrix_product(3, 3, 3, 3, tmp, const_cast<double*>(T1), F.data());
    return F;
}

// Mean distance of the two points to their epipolar lines, in pixels.
double epipolar_distance(const mat3& F, const std::array<double, 4>& p) {
    const double l2[3] = {F[0] * p[0] + F[1] * p[1] + F[2], F[3] * p[0] + F[4] * p[1] + F[5],
                          F[6] * p[0] + F[7] * p[1] + F[8]};
    const double l1[3] = {F[0] * p[2] + F[3] * p[3] + F[6], F[1] * p[2] + F[4] * p[3] + F[7],
                          F[2] * p[2] + F[5] * p[3] + F[8]};
    const double r = p[2] * l2[0] + p[3] * l2[1] + l2[2];
    return 0.5 * (std::fabs(r) / std::hypot(l2[0], l2[1]) + std::fabs(r) / std::hypot(l1[0], l1[1]));
}

// F by eight-point samples (fixed seed) and a refit on the inliers within 2 px.
colmap_two_view_geometry verify(const feature_set& a, const feature_set& b, const match_group& matches) {
    std::vector<std::array<double, 4>> pts;
    for (const feature_match_track& m : matches)
        pts.push_back({a[m.first].x, a[m.first].y, b[m.second].x, b[m.second].y});
    std::mt19937 rng(7);
    std::vector<std::size_t> best;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::size_t> idx(pts.size());
        for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = k;
        std::shuffle(idx.begin(), idx.end(), rng);
        std::vector<std::array<double, 4>> eight;
        for (int k = 0; k < 8; ++k) eight.push_back(pts[idx[k]]);
        const mat3 F = fit_fundamental(eight);
        std::vector<std::size_t> in;
        for (std::size_t k = 0; k < pts.size(); ++k)
            if (epipolar_distance(F, pts[k]) < 2.0) in.push_back(k);
        if (in.size() > best.size()) best = in;
    }
    std::vector<std::array<double, 4>> inlier_pts;
    for (std::size_t k : best) inlier_pts.push_back(pts[k]);
    colmap_two_view_geometry g;
    g.config = two_view_config::uncalibrated;
    g.F = fit_fundamental(inlier_pts);
    for (std::size_t k = 0; k < pts.size(); ++k)
        if (epipolar_distance(g.F, pts[k]) < 2.0) g.inliers.push_back(matches[k]);
    return g;
}

// The names of the images a COLMAP model registered.
std::set<std::string> registered_images(const std::string& images_txt) {
    std::ifstream in(images_txt);
    std::set<std::string> names;
    std::string line;
    bool pose_line = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (pose_line) {
            std::istringstream ss(line);
            std::string field, last;
            while (ss >> field) last = field;
            names.insert(last);
        }
        pose_line = !pose_line;
    }
    return names;
}

// The whole flow: COLMAP's keypoints, matches written by this module from
// the classic matcher's output on the same keypoints, then COLMAP's mapper.
TEST(ColmapEndToEnd, MapperReconstructsFromWrittenMatches) {
    colmap_project project;
    SKIP_WITHOUT_COLMAP(project);
    project.import_sample();

    const run_result run = run_program(PELLANOR_BIN,
                                       {sample + "/list.txt", project.dir / "m.txt", "20", "5", "5", "0.7", "0.001",
                                        "0.6", "5000", "13", "0", "0", "0", "0", "3"},
                                       project.dir.path());
    ASSERT_EQ(run.status, 0) << run.err;

    const std::vector<std::string> names = list_tokens();
    std::vector<feature_set> feats;
    std::vector<std::size_t> counts;
    for (const std::string& name : names) {
        feats.push_back(sample_keys(name));
        counts.push_back(feats.back().size());
    }
    std::vector<match_group> all_matches;
    std::string error;
    ASSERT_TRUE(read_matches(project.dir / "m.txt", counts, all_matches, error)) << error;

    std::unique_ptr<colmap_database> db = colmap_database::open(project.db, colmap_access::read_write, error);
    ASSERT_TRUE(db) << error;
    std::vector<colmap_image> images;
    ASSERT_TRUE(read_colmap_images(*db, images, error)) << error;
    std::vector<std::int64_t> ids;
    ASSERT_TRUE(colmap_image_ids_by_name(*db, images, names, feats, ids, error)) << error;

    // The list is adamA bookshB adamB bookshA: the booksh pair (1, 3) runs
    // against COLMAP's id order, so its columns are swapped on the way in.
    std::vector<colmap_pair> pairs;
    for_each_pair(static_cast<int>(names.size()), [&](image_pair p, std::size_t index) {
        if (all_matches[index].empty()) return;
        colmap_pair pair;
        pair.image_id1 = ids[p.i];
        pair.image_id2 = ids[p.j];
        pair.matches = all_matches[index];
        if (names[p.i].rfind("booksh", 0) == 0) pair.geometry = verify(feats[p.i], feats[p.j], pair.matches);
        pairs.push_back(pair);
    });
    ASSERT_EQ(pairs.size(), 2u);
    ASSERT_TRUE(pairs[1].geometry);
    ASSERT_GT(ids[1], ids[3]);
    EXPECT_GT(pairs[1].geometry->inliers.size(), 0.8 * pairs[1].matches.size());
    ASSERT_TRUE(write_colmap_matches(*db, pairs, colmap_existing_matches::refuse, error)) << error;
    db.reset();

    ASSERT_EQ(mkdir((project.dir / "sparse").c_str(), 0755), 0);
    // Two images make a model here; COLMAP keeps none under ten by default.
    project.run("mapper", {"--database_path", project.db, "--image_path", project.images, "--output_path",
                           project.dir / "sparse", "--Mapper.min_model_size", "2", "--Mapper.init_min_num_inliers",
                           "30", "--Mapper.num_threads", "1"});
    project.run("model_converter", {"--input_path", project.dir / "sparse/0", "--output_path",
                                    project.dir / "sparse/0", "--output_type", "TXT"});
    EXPECT_EQ(registered_images(project.dir / "sparse/0/images.txt"),
              (std::set<std::string>{"bookshA.jpg", "bookshB.jpg"}));
}

// The three commands a user runs: COLMAP's keypoints, pellanor-match into
// the database, COLMAP's mapper on it, nothing in between.
TEST(ColmapEndToEnd, MapperReconstructsFromPellanorMatchIntoTheDatabase) {
    colmap_project project;
    SKIP_WITHOUT_COLMAP(project);
    project.import_sample();

    const run_result match = run_program(PELLANOR_MATCH_BIN, {"--colmap-database", project.db}, project.dir.path());
    ASSERT_EQ(match.status, 0) << match.err;
    EXPECT_NE(match.err.find("(2 pairs with matches, 2 with a verified two-view geometry)"), std::string::npos)
        << match.err;

    ASSERT_EQ(mkdir((project.dir / "sparse").c_str(), 0755), 0);
    project.run("mapper", {"--database_path", project.db, "--image_path", project.images, "--output_path",
                           project.dir / "sparse", "--Mapper.min_model_size", "2", "--Mapper.init_min_num_inliers",
                           "30", "--Mapper.num_threads", "1"});
    project.run("model_converter", {"--input_path", project.dir / "sparse/0", "--output_path",
                                    project.dir / "sparse/0", "--output_type", "TXT"});
    // The booksh pair (the adam pair is a plane, from which no model starts).
    EXPECT_EQ(registered_images(project.dir / "sparse/0/images.txt"),
              (std::set<std::string>{"bookshA.jpg", "bookshB.jpg"}));
}

}  // namespace
