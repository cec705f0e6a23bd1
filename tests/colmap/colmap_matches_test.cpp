// Writing matches and two-view geometries into COLMAP databases built here,
// and reading them back: pair ids, column order, geometry conversion, the one
// transaction and its rollback, and the refusal to replace existing pairs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cli_support.h"
#include "colmap/colmap_database.h"
#include "colmap/colmap_matches.h"
#include "colmap_fixture.h"

namespace {

using colmap_fixture::connection;

// The fixture's images: id 1 (4 keypoints), id 2 (5), id 7 (3).
struct small_database {
    // Members are built from the top down and destroyed from the bottom up: path needs dir, and db
    // is destroyed before dir, so the connection goes before the directory object does.
    temp_dir dir;
    std::string path = dir / "db.db";
    std::unique_ptr<colmap_database> db;

    // The fixture writes the file first, then the library opens it for writing. A constructor
    // cannot use gtest's fatal ASSERT macros, so a failed open is recorded here and leaves db
    // null; a test that goes on to use db has to assert it first.
    small_database() {
        colmap_fixture::create_small(path);
        std::string error;
        db = colmap_database::open(path, colmap_access::read_write, error);
        if (!db) ADD_FAILURE() << error;
    }
    // Both tables, in full, for before/after comparisons.
    std::vector<std::string> dump() {
        // Opened by path, apart from db, so SQLite shows it only what has been committed. That is
        // what lets a dump prove that a write landed or was rolled back.
        connection raw(path);
        // Blobs go through hex() so that they compare as text, byte for byte; a NULL blob gives an
        // empty string. Ordering by pair_id makes two dumps comparable whatever the insertion
        // order.
        std::vector<std::string> rows =
            raw.rows("SELECT pair_id, rows, cols, hex(data) FROM matches ORDER BY pair_id");
        for (const std::string& r :
             raw.rows("SELECT pair_id, rows, cols, hex(data), config, hex(F), hex(E), hex(H), hex(qvec), hex(tvec)"
                      " FROM two_view_geometries ORDER BY pair_id"))
            rows.push_back("g " + r);
        // Match rows come first, then geometry rows marked "g ", so a row that turned up in the
        // wrong table would show as a difference.
        return rows;
    }
};

match_group group(std::initializer_list<std::pair<int, int>> pairs) {
    match_group g;
    for (const auto& p : pairs) g.emplace_back(p.first, p.second);
    return g;
}

// Order counts: the same matches in another sequence are unequal. The sizes are compared first, so
// the loop cannot index past the end of b.
bool same_matches(const match_group& a, const match_group& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].first != b[k].first || a[k].second != b[k].second) return false;
    return true;
}

// Copies each value's bytes in the machine's own order and prints them in upper case, as SQLite's
// hex() does. On a little-endian machine 4 becomes 04000000, the same layout as the X'...'
// literals in the tests below.
std::string hex_of_uint32(std::initializer_list<std::uint32_t> values) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint32_t v : values) {
        unsigned char bytes[4];
        std::memcpy(bytes, &v, 4);
        for (unsigned char b : bytes) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
    }
    return hex;
}

TEST(ColmapMatches, PairIdsAreColmaps) {
    // Values read off databases that COLMAP 3.8 wrote.
    EXPECT_EQ(colmap_pair_id(1, 2), 2147483649);
    // The id is lower * 2147483647 + higher: 3 * 2147483647 + 4 = 6442450945. The next line swaps
    // the arguments and must get the same id.
    EXPECT_EQ(colmap_pair_id(3, 4), 6442450945);
    EXPECT_EQ(colmap_pair_id(4, 3), 6442450945);
    // The LL suffix makes the product 64-bit; as plain int it would overflow. The result, about
    // 4.6e18, still fits a signed 64-bit integer.
    EXPECT_EQ(colmap_pair_id(2147483645, 2147483646), 2147483645LL * 2147483647 + 2147483646);
    for (const auto& ids : {std::make_pair(1, 2), std::make_pair(0, 1), std::make_pair(2147483645, 2147483646)}) {
        // Neither -1 is an expected id, so an output left unwritten fails. The ids are passed
        // higher first below, yet must come back lower first.
        std::int64_t a = -1, b = -1;
        colmap_pair_image_ids(colmap_pair_id(ids.second, ids.first), a, b);
        EXPECT_EQ(a, ids.first);
        EXPECT_EQ(b, ids.second);
    }
}

// The stored blob puts the lower image id's keypoints in column 0, whichever
// order the caller gave; reading in either order gives the caller's columns.
TEST(ColmapMatches, StoresColumnsInImageIdOrder) {
    small_database s;
    ASSERT_TRUE(s.db);
    // Already in id order, so these columns are stored as they stand.
    const match_group forward = group({{0, 4}, {3, 1}, {2, 2}});  // image 1 (4 keypoints) -> image 2 (5)
    // Given from image 7 to image 1, so the columns are exchanged on the way in: (2, 0), (0, 3) is
    // stored as 0 2, 3 0. The sequence of the matches stays the same.
    const match_group backward = group({{2, 0}, {0, 3}});         // image 7 (3) -> image 1 (4)
    std::vector<colmap_pair> pairs(3);
    pairs[0].image_id1 = 1, pairs[0].image_id2 = 2, pairs[0].matches = forward;
    pairs[1].image_id1 = 7, pairs[1].image_id2 = 1, pairs[1].matches = backward;
    // The dump below has two rows for three pairs, which shows that a pair without matches or
    // geometry is skipped and is not an error.
    pairs[2].image_id1 = 2, pairs[2].image_id2 = 7;  // no matches: no row
    std::string error;
    ASSERT_TRUE(write_colmap_matches(*s.db, pairs, colmap_existing_matches::refuse, error)) << error;

    const std::vector<std::string> expected = {
        "2147483649|3|2|" + hex_of_uint32({0, 4, 3, 1, 2, 2}),
        "2147483654|2|2|" + hex_of_uint32({0, 2, 3, 0}),
    };
    EXPECT_EQ(s.dump(), expected);

    match_group read;
    bool found = false;
    ASSERT_TRUE(read_colmap_matches(*s.db, 1, 2, read, found, error)) << error;
    EXPECT_TRUE(found && same_matches(read, forward));
    ASSERT_TRUE(read_colmap_matches(*s.db, 7, 1, read, found, error)) << error;
    EXPECT_TRUE(found && same_matches(read, backward));
    // The pair was written as 7, 1; asking for 1, 7 gives the stored columns, (0, 2) and (3, 0).
    ASSERT_TRUE(read_colmap_matches(*s.db, 1, 7, read, found, error)) << error;
    EXPECT_TRUE(found && same_matches(read, group({{0, 2}, {3, 0}})));
    // Here read and found still hold the previous result, so this also checks that a missing pair
    // clears both. A missing pair is a successful read with found false, not an error.
    ASSERT_TRUE(read_colmap_matches(*s.db, 2, 7, read, found, error)) << error;
    EXPECT_FALSE(found);
    EXPECT_TRUE(read.empty());
}

// A geometry of known points: x2 = H x1 for a plane, x2' F x1 = 0 for
// points off it, and x2 = R x1 + t for the pose.
struct scene_geometry {
    // Matrices are row-major, and the quaternion has its scalar part first, as times() and
    // rotation() below read them.
    std::array<double, 9> F, H;
    std::array<double, 4> q;
    std::array<double, 3> t;
};

// Builds fixed values with the properties the conversion test relies on: an F of rank two, an H
// that can be inverted, and a quaternion of unit length.
scene_geometry example_geometry() {
    scene_geometry g;
    // F = [e]x M: rank two, with epipole e.
    const double e[3] = {30.0, -20.0, 1.0};
    const double M[9] = {1.0, 0.02, -3.0, -0.01, 0.98, 4.0, 1e-4, -2e-4, 1.0};
    // The cross-product matrix of e, so that ex * v = e x v. Since e is perpendicular to e x v, e'
    // F = 0 for whatever M is, which keeps F at rank two.
    const double ex[9] = {0, -e[2], e[1], e[2], 0, -e[0], -e[1], e[0], 0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += ex[3 * i + k] * M[3 * k + j];
            g.F[3 * i + j] = sum;
        }
    g.H = {1.1, 0.05, 12.0, -0.03, 0.95, -7.0, 1e-4, 2e-4, 1.0};
    // The squares add up to 0.95, so the components are divided by sqrt(0.95). rotation() does not
    // normalise, and its result is a rotation only for a unit quaternion.
    const double n = std::sqrt(0.9 * 0.9 + 0.1 * 0.1 + 0.3 * 0.3 + 0.2 * 0.2);
    g.q = {0.9 / n, 0.1 / n, -0.3 / n, 0.2 / n};
    g.t = {0.5, -1.0, 2.0};
    return g;
}

// Row-major matrix times column vector. A homogeneous result is not scaled, so callers divide by
// the third component when they want pixels.
std::array<double, 3> times(const std::array<double, 9>& A, const std::array<double, 3>& x) {
    return {A[0] * x[0] + A[1] * x[1] + A[2] * x[2], A[3] * x[0] + A[4] * x[1] + A[5] * x[2],
            A[6] * x[0] + A[7] * x[1] + A[8] * x[2]};
}

// Unit quaternion, scalar first, to a row-major matrix: (1, 0, 0, 0) gives the identity.
std::array<double, 9> rotation(const std::array<double, 4>& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

// The stored matrices act on COLMAP's pixels (corner at 0, 0), in image id
// order; read back they are the caller's again, in either order.
TEST(ColmapMatches, StoresGeometryInColmapPixelsAndImageIdOrder) {
    small_database s;
    ASSERT_TRUE(s.db);
    const scene_geometry ex = example_geometry();
    colmap_two_view_geometry g;
    g.config = two_view_config::calibrated;
    g.inliers = group({{2, 0}, {1, 3}});
    g.F = ex.F;
    // Antisymmetric, so its transpose is its negative and an E stored without transposing would be
    // noticed. It is not derived from q and t; the test checks only how it is carried over.
    g.E = {0, -1, 0.5, 1, 0, -2, -0.5, 2, 0};
    g.H = ex.H;
    g.qvec = ex.q;
    g.tvec = ex.t;
    colmap_pair pair;
    pair.image_id1 = 7;  // the higher id first: everything is swapped on the way in
    pair.image_id2 = 1;
    // One match more than the inliers, so the row count read below tells the two lists apart.
    pair.matches = group({{2, 0}, {1, 3}, {0, 1}});
    pair.geometry = g;
    std::string error;
    ASSERT_TRUE(write_colmap_matches(*s.db, {pair}, colmap_existing_matches::refuse, error)) << error;

    // The raw row: COLMAP's image 1 first.
    colmap_two_view_geometry stored;
    {
        // Reads the row with plain SQL, not with the module's reader: a mistake made alike in
        // writing and reading would cancel out in a round trip. The block ends the statement
        // before the later reads.
        colmap_statement q(*s.db, "SELECT rows, config, F, E, H, qvec, tvec, data FROM two_view_geometries"
                                  " WHERE pair_id = ?");
        ASSERT_TRUE(q.ok());
        // SQLite numbers parameters from 1 but result columns from 0.
        q.bind_int64(1, colmap_pair_id(1, 7));
        ASSERT_EQ(q.step(), colmap_statement::step_result::row);
        // The rows column counts the 2 inliers, not the 3 matches.
        EXPECT_EQ(q.column_int64(0), 2);
        EXPECT_EQ(q.column_int64(1), 2);
        double* targets[] = {stored.F.data(), stored.E.data(), stored.H.data(), stored.qvec.data(),
                             stored.tvec.data()};
        // Nine doubles are 72 bytes, four are 32 and three are 24. The length is asserted before
        // the copy, so a blob of another size cannot make memcpy read or write out of bounds.
        const std::size_t sizes[] = {72, 72, 72, 32, 24};
        for (int c = 0; c < 5; ++c) {
            const void* blob = q.column_blob(2 + c);
            ASSERT_EQ(q.column_bytes(2 + c), sizes[c]) << "column " << c;
            std::memcpy(targets[c], blob, sizes[c]);
        }
        const void* data = q.column_blob(7);
        ASSERT_EQ(q.column_bytes(7), 16u);
        std::uint32_t inliers[4];
        std::memcpy(inliers, data, 16);
        // The inliers (2, 0), (1, 3) from image 7 to image 1, with image 1's index now first.
        EXPECT_EQ(std::vector<std::uint32_t>(inliers, inliers + 4), (std::vector<std::uint32_t>{0, 2, 3, 1}));
    }
    // Key-file points of image 7 (x1) and image 1 (x2), and their COLMAP twins.
    const std::array<double, 3> a = {100.0, 50.0, 1.0};
    // Gives (124.5, 37.5, 1.02), which the next line divides to about (122.06, 36.76), the point
    // of image 1 that H pairs with a.
    const std::array<double, 3> Ha = times(ex.H, a);
    const std::array<double, 3> on_plane = {Ha[0] / Ha[2], Ha[1] / Ha[2], 1.0};
    const std::array<double, 3> line = times(ex.F, a);
    // F a is the epipolar line (-72, 68, 3520) in image 1. Solving it for y at x = 200 gives 160,
    // a point that satisfies F but is not where H puts a.
    const std::array<double, 3> on_line = {200.0, -(line[0] * 200.0 + line[2]) / line[1], 1.0};
    // Key files have the centre of the first pixel at 0, 0 where COLMAP has its corner, so (100,
    // 50) becomes (100.5, 50.5).
    const auto colmap_px = [](std::array<double, 3> p) { return std::array<double, 3>{p[0] + 0.5, p[1] + 0.5, 1.0}; };
    // Image 1 first: x_1' F x_7 = 0 turned round, x_7 ~ H x_1.
    const std::array<double, 3> Fx = times(stored.F, colmap_px(on_line));
    const std::array<double, 3> a_c = colmap_px(a);
    // Dividing by the length of the line's normal turns the residual into a distance in pixels, so
    // the tolerance does not depend on F's scale.
    const double fnorm = std::sqrt(Fx[0] * Fx[0] + Fx[1] * Fx[1]);
    EXPECT_NEAR((a_c[0] * Fx[0] + a_c[1] * Fx[1] + a_c[2] * Fx[2]) / fnorm, 0.0, 1e-9);
    // The stored H runs from image 1 to image 7, so it must take the point on the plane back to a.
    const std::array<double, 3> back = times(stored.H, colmap_px(on_plane));
    EXPECT_NEAR(back[0] / back[2], a_c[0], 1e-9);
    EXPECT_NEAR(back[1] / back[2], a_c[1], 1e-9);
    // E transposed; the pose inverted: x_7 = R' x_1 + t'.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(stored.E[3 * i + j], g.E[3 * j + i]);
    // A point in image 7's camera frame. The caller's pose takes it to image 1's frame as X2, and
    // the stored pose must bring it back: R' is R transposed and t' = -R' t.
    const std::array<double, 3> X = {1.0, 2.0, 10.0};
    const std::array<double, 3> RX = times(rotation(ex.q), X);
    const std::array<double, 3> X2 = {RX[0] + ex.t[0], RX[1] + ex.t[1], RX[2] + ex.t[2]};
    const std::array<double, 3> R2X2 = times(rotation(stored.qvec), X2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(R2X2[i] + stored.tvec[i], X[i], 1e-12);

    // Read back in the caller's order, and in the other.
    for (const bool as_written : {true, false}) {
        SCOPED_TRACE(as_written ? "as written" : "turned round");
        colmap_two_view_geometry r;
        bool found = false;
        ASSERT_TRUE(read_colmap_two_view_geometry(*s.db, as_written ? 7 : 1, as_written ? 1 : 7, r, found, error))
            << error;
        ASSERT_TRUE(found);
        EXPECT_EQ(r.config, two_view_config::calibrated);
        EXPECT_TRUE(same_matches(r.inliers, as_written ? g.inliers : group({{0, 2}, {3, 1}})));
        // The turned geometry was already checked against points above; only the caller's own
        // order can be compared number by number with g.
        if (!as_written) continue;
        for (int k = 0; k < 9; ++k) {
            // F and H pass through the half-pixel shift twice, and H through two inversions, so
            // they need a tolerance. E is only transposed and transposed back, which involves no
            // rounding, so it must be exact.
            EXPECT_NEAR(r.F[k], g.F[k], 1e-12 * 1e4) << "F " << k;
            EXPECT_EQ(r.E[k], g.E[k]) << "E " << k;
            EXPECT_NEAR(r.H[k], g.H[k], 1e-12 * std::max(1.0, std::fabs(g.H[k]))) << "H " << k;
        }
        // q and -q are the same rotation, but this comparison accepts only the caller's sign.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.qvec[k], g.qvec[k], 1e-15) << "qvec " << k;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.tvec[k], g.tvec[k], 1e-14) << "tvec " << k;
    }
}

// Unknown matrices and poses are stored as zeros, as COLMAP stores them.
TEST(ColmapMatches, UnknownGeometryIsZero) {
    small_database s;
    ASSERT_TRUE(s.db);
    colmap_pair pair;
    pair.image_id1 = 2;
    pair.image_id2 = 1;
    pair.matches = group({{4, 3}});
    colmap_two_view_geometry g;
    g.inliers = pair.matches;
    // F is the one part that is given; the config is left at its default, which the row below
    // shows as 3. The ids are in descending order, so a real H would be inverted here: a zero H
    // has to be recognised as unknown first, since it has no inverse.
    g.F = {0, 0, 1, 0, 0, 0, -1, 0, 0};
    pair.geometry = g;
    std::string error;
    ASSERT_TRUE(write_colmap_matches(*s.db, {pair}, colmap_existing_matches::refuse, error)) << error;
    connection raw(s.path);
    // Two hex digits a byte: 72 bytes make 144 digits, the quaternion's 32 make 64 and the
    // translation's 24 make 48.
    const std::string zeros72(144, '0');
    EXPECT_EQ(raw.rows("SELECT config, hex(E), hex(H), hex(qvec), hex(tvec) FROM two_view_geometries"),
              (std::vector<std::string>{"3|" + zeros72 + "|" + zeros72 + "|" + std::string(64, '0') + "|" +
                                        std::string(48, '0')}));
}

TEST(ColmapMatches, RefusesToReplaceExistingPairsUnlessAsked) {
    small_database s;
    ASSERT_TRUE(s.db);
    {
        connection raw(s.path);
        // Rows as COLMAP's own matchers leave them: one with matches, one empty, one geometry only.
        raw.exec("INSERT INTO matches VALUES (2147483649, 1, 2, X'0000000001000000');"
                 "INSERT INTO matches VALUES (2147483654, 0, 2, NULL);"
                 "INSERT INTO two_view_geometries (pair_id, rows, cols, data, config) VALUES (4294967303, 0, 2, NULL, 0)");
    }
    const std::vector<std::string> before = s.dump();
    std::int64_t n = 0;
    std::string error;
    // The count takes in both tables and includes rows with no matches, so the three inserted
    // pairs give 3 and even the empty ones make a write refuse.
    ASSERT_TRUE(count_colmap_matched_pairs(*s.db, n, error)) << error;
    EXPECT_EQ(n, 3);

    colmap_pair pair;
    pair.image_id1 = 1;
    pair.image_id2 = 2;
    pair.matches = group({{3, 4}});
    EXPECT_FALSE(write_colmap_matches(*s.db, {pair}, colmap_existing_matches::refuse, error));
    EXPECT_EQ(error, s.path + ": the database already has matches for 3 image pairs; they are replaced only when "
                              "asked to overwrite");
    // A refused write leaves the rows as they were, even for the pair it was asked to write.
    EXPECT_EQ(s.dump(), before);

    // Replacing drops every earlier pair, not only those written again.
    ASSERT_TRUE(write_colmap_matches(*s.db, {pair}, colmap_existing_matches::replace, error)) << error;
    EXPECT_EQ(s.dump(), (std::vector<std::string>{"2147483649|1|2|" + hex_of_uint32({3, 4})}));
}

// One bad pair anywhere leaves the database as it was, including the earlier
// pairs already deleted by replace.
TEST(ColmapMatches, ABadPairRollsBackTheWholeWrite) {
    // Written ahead of the bad pair in each case below, so there are rows to undo by the time the
    // bad one is reached.
    colmap_pair good;
    good.image_id1 = 1;
    good.image_id2 = 2;
    good.matches = group({{0, 0}, {3, 4}});
    colmap_two_view_geometry geometry;
    geometry.inliers = good.matches;
    geometry.F = {0, 0, 1, 0, 0, 0, -1, 0, 1};

    struct bad_case {
        const char* label;
        colmap_pair pair;
        const char* expected;
    };
    std::vector<bad_case> cases;
    const auto add = [&cases](const char* label, std::int64_t id1, std::int64_t id2, match_group m,
                              const char* expected) {
        colmap_pair p;
        p.image_id1 = id1;
        p.image_id2 = id2;
        p.matches = std::move(m);
        cases.push_back({label, p, expected});
    };
    add("unknown image", 1, 3, group({{0, 0}}), "pair of images 1 and 3: no such image in the database");
    add("image with itself", 2, 2, group({{0, 1}}), "an image cannot be paired with itself");
    // Image 7 has 3 keypoints, so index 3 is one past the end. The first match is valid, which
    // checks that the message gives the position of the bad one.
    add("first index too large", 7, 2, group({{0, 0}, {3, 1}}),
        "match 1 (3, 1) is outside the images' 3 and 5 keypoints");
    add("second index too large", 1, 2, group({{0, 5}}), "match 0 (0, 5) is outside");
    add("negative index", 1, 2, group({{-1, 0}}), "match 0 (-1, 0) is outside");
    // The same pair as good's 1 and 2 with the ids exchanged: duplicates are found by pair, not by
    // the order given.
    add("written twice", 2, 1, group({{0, 0}}), "pair of images 2 and 1: written twice");
    {
        colmap_pair p = good;
        p.image_id1 = 2;
        p.image_id2 = 7;
        p.matches = group({{0, 0}});
        colmap_two_view_geometry g;
        g.inliers = group({{5, 0}});
        p.geometry = g;
        // The case holds a copy of p, so g and p can be changed afterwards. Each step below first
        // undoes the previous fault, because a leftover one could be reported in place of the one
        // under test.
        cases.push_back({"inlier index too large", p, "inlier 0 (5, 0) is outside"});
        g.inliers = group({{0, 0}});
        g.config = static_cast<two_view_config>(9);
        p.geometry = g;
        cases.push_back({"unknown configuration", p, "two-view configuration 9 is not one of COLMAP's 0..8"});
        g.config = two_view_config::uncalibrated;
        g.F[4] = std::numeric_limits<double>::quiet_NaN();
        p.geometry = g;
        cases.push_back({"F not a number", p, "the geometry holds a number that is not finite"});
        g.F[4] = 0;
        // qvec is still all zeros, which stands for an unknown rotation.
        g.tvec = {1, 0, 0};
        p.geometry = g;
        cases.push_back({"translation without rotation", p, "a translation without a rotation"});
        g.tvec = {};
        // The second row is twice the first, so the determinant is 0. The ids become 7 and 2 so
        // that storing the pair needs the inverse of H.
        g.H = {1, 2, 3, 2, 4, 6, 0, 0, 1};
        p.image_id1 = 7;
        p.image_id2 = 2;
        p.geometry = g;
        cases.push_back({"singular homography turned round", p, "the homography is singular"});
    }

    for (const colmap_existing_matches existing : {colmap_existing_matches::refuse, colmap_existing_matches::replace}) {
        for (const bad_case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (existing == colmap_existing_matches::replace ? ", replacing" : ""));
            // A new database for each case and mode, so that no case depends on what an earlier
            // one left.
            small_database s;
            ASSERT_TRUE(s.db);
            if (existing == colmap_existing_matches::replace) {
                connection raw(s.path);
                // With replace, this row is deleted before the bad pair fails, so the unchanged
                // dump shows that the deletion is undone along with the inserts.
                raw.exec("INSERT INTO matches VALUES (4294967303, 1, 2, X'0000000002000000')");
            }
            const std::vector<std::string> before = s.dump();
            colmap_pair first = good;
            first.geometry = geometry;
            std::string error;
            EXPECT_FALSE(write_colmap_matches(*s.db, {first, c.pair}, existing, error));
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
            EXPECT_EQ(error.find(s.path + ": "), 0u) << error;
            EXPECT_EQ(s.dump(), before);
        }
    }
}

// A failure inside SQLite itself (here a trigger that aborts one insert) also
// undoes everything; so does a writer dropped before its commit.
TEST(ColmapMatches, FailuresInsideTheDatabaseRollBack) {
    small_database s;
    ASSERT_TRUE(s.db);
    {
        connection raw(s.path);
        // 2147483654 is the pair 1, 7, the only one below with a geometry. RAISE(ABORT) undoes
        // just the failing statement and leaves the transaction open, so undoing the earlier
        // deletes and inserts is up to the writer.
        raw.exec("INSERT INTO matches VALUES (4294967303, 1, 2, X'0000000002000000');"
                 "CREATE TRIGGER refuse_pair BEFORE INSERT ON two_view_geometries WHEN NEW.pair_id = 2147483654"
                 " BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    }
    const std::vector<std::string> before = s.dump();
    std::vector<colmap_pair> pairs(2);
    pairs[0].image_id1 = 1, pairs[0].image_id2 = 2, pairs[0].matches = group({{0, 0}});
    pairs[1].image_id1 = 1, pairs[1].image_id2 = 7, pairs[1].matches = group({{1, 1}});
    colmap_two_view_geometry g;
    g.inliers = pairs[1].matches;
    pairs[1].geometry = g;
    std::string error;
    EXPECT_FALSE(write_colmap_matches(*s.db, pairs, colmap_existing_matches::replace, error));
    EXPECT_NE(error.find("cannot write the two-view geometry of pair of images 1 and 7: disk on fire"),
              std::string::npos)
        << error;
    EXPECT_EQ(s.dump(), before);

    {
        // The inner block destroys the writer with its transaction still open. By then the old row
        // has been deleted and a new one added, and the dump after the block must show neither
        // change.
        colmap_match_writer writer(*s.db);
        ASSERT_TRUE(writer.begin(colmap_existing_matches::replace, error)) << error;
        ASSERT_TRUE(writer.add(pairs[0], error)) << error;
        EXPECT_EQ(writer.n_matches_rows(), 1);
        // Gone without a commit.
    }
    EXPECT_EQ(s.dump(), before);

    // The writer leaves the connection usable: a good write after the failures lands.
    pairs[1].geometry.reset();
    // The trigger is still in place, but without a geometry nothing is inserted into its table.
    // The two rows counted next are the two pairs; the old one is gone.
    ASSERT_TRUE(write_colmap_matches(*s.db, pairs, colmap_existing_matches::replace, error)) << error;
    EXPECT_EQ(s.dump().size(), 2u);
}

TEST(ColmapMatches, ReadOnlyDatabasesAreNotWritten) {
    small_database s;
    std::string error;
    // A second connection to the same file. The one inside s can write, so the refusal comes from
    // how this connection was opened, not from the file.
    const std::unique_ptr<colmap_database> db = colmap_database::open(s.path, colmap_access::read_only, error);
    ASSERT_TRUE(db) << error;
    colmap_pair pair;
    pair.image_id1 = 1;
    pair.image_id2 = 2;
    pair.matches = group({{0, 0}});
    EXPECT_FALSE(write_colmap_matches(*db, {pair}, colmap_existing_matches::refuse, error));
    EXPECT_EQ(error, s.path + ": the database was opened read-only");
    EXPECT_TRUE(s.dump().empty());
}

TEST(ColmapMatches, RefusesStoredMatchesOfAnotherShape) {
    struct stored_case {
        const char* label;
        const char* sql;
        const char* expected;
    };
    // Each row breaks one rule. 12 bytes fit 1 x 3 x 4, so the first fails on its columns alone; 2
    // x 2 x 4 would need 16 bytes; 4000000000 is more than a signed 32-bit int holds; and FFFFFFFF
    // would turn into -1 if narrowed to one.
    const stored_case cases[] = {
        {"three columns", "INSERT INTO matches VALUES (2147483649, 1, 3, zeroblob(12))", "match blob of 3 columns"},
        {"short blob", "INSERT INTO matches VALUES (2147483649, 2, 2, zeroblob(12))",
         "match blob holds 12 bytes, not 2 x 2 x 4"},
        {"huge rows", "INSERT INTO matches VALUES (2147483649, 4000000000, 2, zeroblob(8))",
         "rows 4000000000 is out of range"},
        {"index beyond 2^31", "INSERT INTO matches VALUES (2147483649, 1, 2, X'00000000FFFFFFFF')",
         "match 0 has a keypoint index beyond 2^31"},
    };
    for (const stored_case& c : cases) {
        SCOPED_TRACE(c.label);
        small_database s;
        ASSERT_TRUE(s.db);
        {
            connection raw(s.path);
            raw.exec(c.sql);
        }
        match_group m;
        // Starts as true so that the check below proves the failed read sets it to false.
        bool found = true;
        std::string error;
        EXPECT_FALSE(read_colmap_matches(*s.db, 1, 2, m, found, error));
        EXPECT_FALSE(found);
        EXPECT_TRUE(m.empty());
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

}  // namespace
