// pellanor-match with a COLMAP database built here with COLMAP's schema: the
// matches and verified geometries it writes read back, equal to a run on the
// same keypoints as key files; existing matches kept unless asked; key files
// of a list matched into a database; a failed write leaves the database as
// it was and the next run writes from the journal; unusable databases refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "cli_support.h"
#include "colmap/colmap_database.h"
#include "colmap/colmap_matches.h"
#include "colmap_fixture.h"
#include "growth/pair_geometry.h"
#include "io/input_files.h"
#include "io/match_file.h"

namespace {

using colmap_fixture::connection;

const std::string match_bin = PELLANOR_MATCH_BIN;
const std::string sample_dir = std::string(PELLANOR_SOURCE_DIR) + "/data/sample";

feature_set sample_keys(const std::string& stem) {
    feature_set feats;
    std::string error;
    if (!read_key_file(sample_dir + "/" + stem + ".key", feats, error)) ADD_FAILURE() << error;
    return feats;
}

struct sample_image {
    std::int64_t id;
    const char* stem;
    std::int64_t camera;
    int columns;  // keypoint layout in the database
};

// The sample's images under ids out of list order, so that some pairs of a
// list run against COLMAP's id order; both keypoint layouts with a scale.
// Id order: bookshA (2), bookshB (3), adamB (5), adamA (9).
const sample_image sample_images[] = {
    {9, "adamA", 1, colmap_keypoint_affine},
    {3, "bookshB", 2, colmap_keypoint_scaled},
    {5, "adamB", 1, colmap_keypoint_affine},
    {2, "bookshA", 2, colmap_keypoint_scaled},
};

struct sample_database {
    temp_dir dir;
    std::string path = dir / "db.db";

    explicit sample_database(bool trusted_focal = false) {
        connection c(path);
        c.exec(colmap_fixture::schema_sql);
        // SIMPLE_RADIAL, as COLMAP's importer makes them: f = 1.2 x the longer side.
        c.add_camera(1, 2, 600, 450, {720.0, 300.0, 225.0, 0.0});
        c.add_camera(2, 2, 768, 576, {921.6, 384.0, 288.0, 0.0});
        if (trusted_focal) c.exec("UPDATE cameras SET prior_focal_length = 1");
        for (const sample_image& image : sample_images)
            c.add_image(image.id, std::string(image.stem) + ".jpg", image.camera, sample_keys(image.stem),
                        image.columns);
    }

    std::vector<std::string> dump() const {
        connection raw(path);
        std::vector<std::string> rows = raw.rows("SELECT pair_id, rows, cols, hex(data) FROM matches ORDER BY pair_id");
        for (const std::string& r :
             raw.rows("SELECT pair_id, rows, cols, hex(data), config, hex(F), hex(E), hex(H), hex(qvec), hex(tvec)"
                      " FROM two_view_geometries ORDER BY pair_id"))
            rows.push_back("g " + r);
        return rows;
    }
    std::string journal() const { return path + ".pellanor-journal"; }
};

run_result run_match(const std::vector<std::string>& args) { return run_program(match_bin, args, ""); }

bool same_matches(const match_group& a, const match_group& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].first != b[k].first || a[k].second != b[k].second) return false;
    return true;
}

// The matches of a match file, by pair index, for images of these keypoint counts.
std::vector<match_group> file_matches(const std::string& path, const std::vector<std::size_t>& counts) {
    std::vector<match_group> all;
    std::string error;
    EXPECT_TRUE(read_matches(path, counts, all, error)) << error;
    return all;
}

struct stored_pair {
    bool has_matches = false, has_geometry = false;
    match_group matches;
    colmap_two_view_geometry geometry;
};

stored_pair stored(const std::string& path, std::int64_t id1, std::int64_t id2) {
    std::string error;
    const auto db = colmap_database::open(path, colmap_access::read_only, error);
    EXPECT_TRUE(db) << error;
    stored_pair p;
    if (!db) return p;
    EXPECT_TRUE(read_colmap_matches(*db, id1, id2, p.matches, p.has_matches, error)) << error;
    EXPECT_TRUE(read_colmap_two_view_geometry(*db, id1, id2, p.geometry, p.has_geometry, error)) << error;
    return p;
}

std::vector<std::size_t> keypoint_counts(const std::vector<std::string>& stems) {
    std::vector<std::size_t> counts;
    for (const std::string& s : stems) counts.push_back(sample_keys(s).size());
    return counts;
}

}  // namespace

TEST(MatchColmap, MatchesAndGeometriesGoIntoTheDatabaseAsFromKeyFiles) {
    sample_database db;
    const run_result r = run_match({"--colmap-database", db.path, "--threads", "2", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("matches saved to " + db.path + " (2 pairs with matches, 2 with a verified two-view geometry)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(path_exists(db.journal()));

    // The same keypoints as key files, in the database's image order.
    const run_result exported = run_program(PELLANOR_COLMAP_KEYS_BIN, {db.path, db.dir / "keys"}, "");
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(read_file(db.dir / "keys/list.txt"), "bookshA.jpg\nbookshB.jpg\nadamB.jpg\nadamA.jpg\n");
    const run_result from_keys = run_match({db.dir / "keys/list.txt", db.dir / "m.txt"});
    ASSERT_EQ(from_keys.status, 0) << from_keys.err;
    const std::vector<std::string> stems = {"bookshA", "bookshB", "adamB", "adamA"};
    const std::int64_t ids[] = {2, 3, 5, 9};
    const std::vector<match_group> expected = file_matches(db.dir / "m.txt", keypoint_counts(stems));
    ASSERT_EQ(expected.size(), 6u);

    std::string error;
    for_each_pair(4, [&](image_pair p, std::size_t index) {
        SCOPED_TRACE(stems[p.i] + " " + stems[p.j]);
        const stored_pair s = stored(db.path, ids[p.i], ids[p.j]);
        const bool same_scene = stems[p.i].substr(0, 4) == stems[p.j].substr(0, 4);
        EXPECT_EQ(s.has_matches, same_scene);
        EXPECT_EQ(s.has_geometry, same_scene);
        EXPECT_EQ(expected[index].empty(), !same_scene);
        if (!same_scene) return;
        EXPECT_TRUE(same_matches(s.matches, expected[index]));
        EXPECT_TRUE(same_matches(s.geometry.inliers, expected[index]));
        // Without a trusted focal length: H for the plane (planar or
        // panoramic, which a pair cannot tell apart), F for booksh.
        const feature_set a = sample_keys(stems[p.i]), b = sample_keys(stems[p.j]);
        const bool planar = stems[p.i][0] == 'a';
        EXPECT_EQ(s.geometry.config, planar ? two_view_config::planar_or_panoramic : two_view_config::uncalibrated);
        EXPECT_EQ(s.geometry.E, (std::array<double, 9>{}));
        // Every match agrees with the stored model within the stage's bounds
        // (the model went through COLMAP's half-pixel shift and back).
        for (const feature_match_track& m : s.matches) {
            const point_match pm{a[m.first].x, a[m.first].y, b[m.second].x, b[m.second].y};
            if (planar)
                EXPECT_LT(transfer_error(s.geometry.H.data(), pm), 3.0 + 1e-6);
            else
                EXPECT_LT(symmetric_epipolar_distance(s.geometry.F.data(), pm), 2.0 + 1e-6);
        }
    });
    // Their verdicts went to standard output, in the database's image order.
    EXPECT_NE(r.out.find("[2,3] " + std::to_string(expected[5].size()) + " matches in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[0,1] " + std::to_string(expected[0].size()) + " matches in "), std::string::npos) << r.out;
}

TEST(MatchColmap, ExistingMatchesAreReplacedOnlyWithOverwrite) {
    sample_database db;
    ASSERT_EQ(run_match({"--colmap-database", db.path}).status, 0);
    const std::vector<std::string> before = db.dump();
    ASSERT_EQ(before.size(), 4u);  // two pairs, matches and geometries

    const run_result again = run_match({"--colmap-database", db.path, "--preset", "balanced"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "[ERROR] " + db.path +
                             ": the database already has matches for 2 image pairs; rerun with --overwrite to replace "
                             "them\n");
    EXPECT_EQ(db.dump(), before);
    EXPECT_FALSE(path_exists(db.journal()));

    // Replaced whole, by another preset's pairs, and back again. Without
    // growth the booksh pair keeps 3 groups in too few regions of its images
    // to rule out chance, so balanced writes the adam pair alone.
    const run_result balanced =
        run_match({"--colmap-database", db.path, "--preset", "balanced", "--overwrite", "--verbose"});
    ASSERT_EQ(balanced.status, 0) << balanced.err;
    EXPECT_NE(balanced.out.find("[0,1] 0 matches in 3 groups; refused: inliers in "), std::string::npos)
        << balanced.out;
    const std::vector<std::string> replaced = db.dump();
    ASSERT_EQ(replaced.size(), 2u) << balanced.out;
    EXPECT_NE(replaced, before);
    const run_result dense = run_match({"--colmap-database", db.path, "--overwrite"});
    ASSERT_EQ(dense.status, 0) << dense.err;
    EXPECT_EQ(db.dump(), before);
}

TEST(MatchColmap, KeyFilesOfAListAreMatchedIntoTheDatabase) {
    sample_database db;
    // The sample's own list and key files: adamA bookshB adamB bookshA, named as in the database.
    const std::string list = sample_dir + "/list.txt";
    const run_result r = run_match({list, "--colmap-database", db.path});
    ASSERT_EQ(r.status, 0) << r.err;
    const run_result text = run_match({list, db.dir / "m.txt"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> stems = {"adamA", "bookshB", "adamB", "bookshA"};
    const std::int64_t ids[] = {9, 3, 5, 2};
    const std::vector<match_group> expected = file_matches(db.dir / "m.txt", keypoint_counts(stems));
    for_each_pair(4, [&](image_pair p, std::size_t index) {
        SCOPED_TRACE(stems[p.i] + " " + stems[p.j]);
        // Both true pairs run against the id order: read back in the list's order.
        const stored_pair s = stored(db.path, ids[p.i], ids[p.j]);
        EXPECT_EQ(s.has_matches, !expected[index].empty());
        if (s.has_matches) {
            EXPECT_TRUE(same_matches(s.matches, expected[index]));
        }
    });
    EXPECT_NE(r.err.find("(2 pairs with matches, 2 with a verified two-view geometry)"), std::string::npos) << r.err;

    // A list naming an image the database lacks: refused before anything is written.
    sample_database other;
    write_file(other.dir / "list.txt", "adamA.jpg\nelsewhere.jpg\n");
    write_file(other.dir / "adamA.key", read_file(sample_dir + "/adamA.key"));
    write_file(other.dir / "elsewhere.key", read_file(sample_dir + "/adamB.key"));
    const run_result missing = run_match({other.dir / "list.txt", "--colmap-database", other.path});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("[ERROR] " + other.path + ": the database has no image named elsewhere.jpg"),
              std::string::npos)
        << missing.err;
    EXPECT_TRUE(other.dump().empty());
    EXPECT_FALSE(path_exists(other.journal()));
}

TEST(MatchColmap, AFailedWriteLeavesTheDatabaseAsItWasAndTheNextRunWritesFromTheJournal) {
    sample_database reference;
    ASSERT_EQ(run_match({"--colmap-database", reference.path}).status, 0);

    sample_database db;
    {
        // Another writer holds the database until after the run.
        connection holder(db.path);
        holder.exec("BEGIN IMMEDIATE");
        const run_result locked = run_match({"--colmap-database", db.path});
        EXPECT_EQ(locked.status, 1);
        EXPECT_NE(locked.err.find("the database is as it was, and the matches wait in " + db.journal() +
                                  ": run the same command again to write them"),
                  std::string::npos)
            << locked.err;
        holder.exec("ROLLBACK");
    }
    EXPECT_TRUE(db.dump().empty());
    ASSERT_TRUE(path_exists(db.journal()));

    // The journal holds every pair's final matches and model: nothing is matched again.
    const run_result resumed = run_match({"--colmap-database", db.path, "--threads", "3"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("(6 from the journal, 0 matched now)"), std::string::npos) << resumed.err;
    EXPECT_EQ(db.dump(), reference.dump());
    EXPECT_FALSE(path_exists(db.journal()));
}

// A log cut short (a full disk: here a file size limit) ends the run with an
// error, writes nothing into the database and keeps the journal.
TEST(MatchColmap, ALogThatCannotBeWrittenFailsTheRunAndKeepsTheJournal) {
    sample_database db;
    {
        // The first run's write fails: its journal holds every pair.
        connection holder(db.path);
        holder.exec("BEGIN IMMEDIATE");
        ASSERT_EQ(run_match({"--colmap-database", db.path}).status, 1);
        holder.exec("ROLLBACK");
    }
    ASSERT_TRUE(path_exists(db.journal()));
    const std::string journal = read_file(db.journal());
    // Only the log grows now: every pair comes from the journal. The whole log
    // of the sample is over 6 kB.
    const std::string log = db.dir / "run.log";
    const run_result r = run_program(match_bin, {"--colmap-database", db.path, "--log", log}, "", run_limits{60, 4096});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[ERROR] " + log + ": cannot be written (File too large)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("matches saved"), std::string::npos) << r.err;
    EXPECT_TRUE(db.dump().empty());
    EXPECT_EQ(read_file(db.journal()), journal);
}

TEST(MatchColmap, ATrustedFocalLengthGivesTheEssentialMatrixAndFBesideIt) {
    sample_database db(true);
    write_file(db.dir / "pairs.txt", "bookshB.jpg bookshA.jpg\n");
    const run_result calibrated = run_match({"--colmap-database", db.path, "--pairs", db.dir / "pairs.txt"});
    ASSERT_EQ(calibrated.status, 0) << calibrated.err;
    const stored_pair s = stored(db.path, 2, 3);
    ASSERT_TRUE(s.has_geometry);
    EXPECT_EQ(s.geometry.config, two_view_config::calibrated);
    // F = K2^-T E K1^-1, both cameras f 921.6 with the centre half a pixel up and left of COLMAP's.
    const double f = 921.6, c_x = 383.5, c_y = 287.5;
    const double Kinv[9] = {1 / f, 0, -c_x / f, 0, 1 / f, -c_y / f, 0, 0, 1};
    double EK[9] = {0}, F[9] = {0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) EK[3 * i + j] += s.geometry.E[3 * i + k] * Kinv[3 * k + j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) F[3 * i + j] += Kinv[3 * k + i] * EK[3 * k + j];
    double scale = 0, norm = 0;
    for (int k = 0; k < 9; ++k) {
        scale += F[k] * s.geometry.F[k];
        norm += F[k] * F[k];
    }
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(s.geometry.F[k], F[k] * scale / norm, 1e-9 * std::sqrt(norm) * scale / norm);
    const feature_set a = sample_keys("bookshA"), b = sample_keys("bookshB");
    for (const feature_match_track& m : s.matches)
        EXPECT_LT(symmetric_epipolar_distance(s.geometry.F.data(),
                                              point_match{a[m.first].x, a[m.first].y, b[m.second].x, b[m.second].y}),
                  2.0 + 1e-6);
}

TEST(MatchColmap, WithoutVerificationOnlyTheFiltersPairsGetAGeometry) {
    sample_database db;
    const run_result r = run_match({"--colmap-database", db.path, "--preset", "balanced", "--verify", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    {
        connection raw(db.path);
        EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM matches"), std::vector<std::string>{"2"});
        EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM two_view_geometries"), std::vector<std::string>{"0"});
    }
    EXPECT_NE(r.err.find("colmap mapper uses only the pairs with a verified geometry"), std::string::npos) << r.err;

    // The filter's survivors get the model fitted to them, in the filter's calibration.
    write_file(db.dir / "pairs.txt", "bookshB.jpg bookshA.jpg\n");
    const run_result filtered = run_match({"--colmap-database", db.path, "--overwrite", "--preset", "balanced",
                                           "--verify", "off", "--filter", "--pairs", db.dir / "pairs.txt"});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    const stored_pair s = stored(db.path, 2, 3);
    ASSERT_TRUE(s.has_matches);
    ASSERT_TRUE(s.has_geometry);
    EXPECT_TRUE(same_matches(s.geometry.inliers, s.matches));
    EXPECT_NE(s.geometry.config, two_view_config::degenerate);
    EXPECT_EQ(filtered.err.find("colmap mapper uses only"), std::string::npos) << filtered.err;
}

// The messages speak of the database, not of a list, and a database reached
// through a link is not written.
TEST(MatchColmap, ErrorsNameTheDatabaseAndItsImages) {
    sample_database db;
    connection(db.path).exec("DELETE FROM keypoints WHERE image_id = 9; DELETE FROM descriptors WHERE image_id = 9");
    const std::string pairs = db.dir / "pairs.txt";
    write_file(pairs, "adamA.jpg adamB.jpg\n");
    const run_result r = run_match({"--colmap-database", db.path, "--pairs", pairs});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[ERROR] " + pairs +
                         ":1: \"adamA.jpg\" has no keypoints in the database (the image was skipped)\n"),
              std::string::npos)
        << r.err;

    const std::string link = db.dir / "link.db";
    ASSERT_EQ(symlink("db.db", link.c_str()), 0);
    const run_result linked = run_match({"--colmap-database", link});
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err, "[ERROR] " + link +
                              ": cannot open the database: a symbolic link, which is not followed (name the file "
                              "it points to)\n");
    EXPECT_FALSE(path_exists(link + ".pellanor-journal"));
}

TEST(MatchColmap, DatabasesItCannotUseAreRefusedBeforeAnythingIsWritten) {
    const struct {
        const char* what;
        const char* sql;       // applied to the sample database; "" for a file that is not one
        const char* error;     // in the one error line
    } cases[] = {
        {"not a database", "", "db.db: "},
        {"a table missing", "DROP TABLE two_view_geometries", "two_view_geometries"},
        {"descriptors of another length",
         "UPDATE descriptors SET cols = 64, rows = rows * 2 WHERE image_id = 5", "image 5 (adamB.jpg)"},
        {"an image name over two lines", "UPDATE images SET name = 'two\nlines.jpg' WHERE image_id = 3",
         "image 3: its name holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sample_database db;
        if (*c.sql)
            connection(db.path).exec(c.sql);
        else
            write_file(db.path, "this is not an SQLite file\n");
        const std::string before = read_file(db.path);
        const run_result r = run_match({"--colmap-database", db.path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("[ERROR] ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(read_file(db.path), before);
        EXPECT_EQ(list_dir(db.dir.path()), std::vector<std::string>{"db.db"});
    }
    temp_dir empty;
    const run_result none = run_match({"--colmap-database", empty / "none.db"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(list_dir(empty.path()).empty()) << "no database is created";
}
