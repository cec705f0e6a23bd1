// The keypoint grid's band and disc searches visit every keypoint within the
// band or disc exactly once, whatever the line's slope, the disc's place or
// the keypoints' layout, and never one at a non-finite position.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "growth/keypoint_grid.h"
#include "two_view_scene.h"

namespace {

// Checks a keypoint_grid against brute force: layouts() supplies keypoint sets, each test builds
// grids over them, and a visit_counter handed to visit_band or visit_disc records which keypoints
// the search reports. expect_exact_cover then walks the whole set and compares those counts with a
// predicate computed directly from the positions. Further tests cover unusable queries, the memory
// bound and query sizes far beyond the image. Each random source has a fixed seed, so a failure
// repeats from run to run.
const double pi = 3.14159265358979323846;
const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

struct layout {
    std::string name;
    feature_set keypoints;
};

feature_set random_keypoints(two_view_scene::lcg_source& rng, int n, double x0, double y0, double x1, double y1) {
    feature_set out;
    for (int k = 0; k < n; ++k)
        out.emplace_back(static_cast<float>(rng.uniform(x0, x1)), static_cast<float>(rng.uniform(y0, y1)), k);
    return out;
}

// The source is reseeded on each call, so every test that calls this gets the same sets. The order
// of the blocks matters to that: moving or adding a random draw changes the sets after it.
std::vector<layout> layouts() {
    two_view_scene::lcg_source rng(7);
    std::vector<layout> out;
    out.push_back({"empty", {}});
    out.push_back({"one keypoint", {feature(123.25f, 45.5f, 0)}});
    out.push_back({"uniform", random_keypoints(rng, 500, 0, 0, 640, 480)});
    // Forty duplicates give an extent of zero in both directions, and a query that reaches the
    // position has to report all forty, each once.
    out.push_back({"all at one position", feature_set(40, feature(100.5f, 200.25f, 0))});
    {
        // On one row, then on one column: an extent of zero height or width.
        feature_set row = random_keypoints(rng, 120, 0, 0, 640, 0);
        // Negative coordinates are included here, so a cell index computed without subtracting the
        // extent's origin would go below zero.
        feature_set column = random_keypoints(rng, 120, 17, -300, 17, 300);
        out.push_back({"on one row", row});
        out.push_back({"on one column", column});
    }
    {
        // A dense clump and a few keypoints far away: many empty cells, the
        // cell count capped along each side.
        feature_set s = random_keypoints(rng, 400, 0, 0, 2, 2);
        // The far keypoints stretch the extent to about 130000 by 43000 while 400 keypoints stay
        // inside a 2 by 2 square.
        for (const double x : {5e4, -3e4, 1e5}) s.emplace_back(static_cast<float>(x), static_cast<float>(x / 3), 0);
        out.push_back({"clump and far keypoints", s});
    }
    {
        // Non-finite positions among finite ones, first and last too.
        feature_set s = random_keypoints(rng, 200, -50, -50, 700, 500);
        // The five bad keypoints cover a NaN in x alone, in y alone and in both, and an infinity
        // of either sign, so one bad coordinate must be enough to leave a keypoint out. The
        // assignments below replace finite keypoints, which leaves 197 finite ones whose indices
        // must still be those of the full set.
        s.insert(s.begin(), feature(nan_f, 10.0f, 0));
        s[40] = feature(30.0f, nan_f, 0);
        s[80] = feature(inf_f, 20.0f, 0);
        s[120] = feature(40.0f, -inf_f, 0);
        s.emplace_back(nan_f, nan_f, 0);
        out.push_back({"with non-finite positions", s});
    }
    // The set is not empty, yet it has no finite position to take an extent from.
    out.push_back({"only non-finite positions", {feature(nan_f, 1.0f, 0), feature(2.0f, inf_f, 0)}});
    return out;
}

// How many times each keypoint was visited, checking that each visit gives
// the keypoint's own position.
struct visit_counter {
    // Held by reference, so the keypoint set must outlive the counter.
    const feature_set& keypoints;
    std::vector<int> count;
    bool positions_match = true;
    bool indices_in_range = true;

    explicit visit_counter(const feature_set& k) : keypoints(k), count(k.size(), 0) {}
    void operator()(int k, float x, float y) {
        // A bad index is only flagged, because counting it would write outside the vector;
        // expect_exact_cover reports it later.
        if (k < 0 || k >= static_cast<int>(keypoints.size())) {
            indices_in_range = false;
            return;
        }
        ++count[k];
        // Exact comparison is intended: the search must hand back the stored floats unchanged. A
        // NaN position also fails here, since NaN equals nothing.
        if (!(x == keypoints[k].x && y == keypoints[k].y)) positions_match = false;
    }
};

bool finite_position(const feature& f) { return std::isfinite(f.x) && std::isfinite(f.y); }

// Every keypoint for which `inside` holds was visited exactly once, none
// twice, none at a non-finite position.
template <typename Inside>
void expect_exact_cover(const visit_counter& v, Inside inside, const std::string& what) {
    // The assertion leaves only this helper, not the calling test, which is why the callers with
    // long loops look at HasFailure themselves.
    ASSERT_TRUE(v.indices_in_range) << what;
    EXPECT_TRUE(v.positions_match) << what;
    for (std::size_t k = 0; k < v.keypoints.size(); ++k) {
        const feature& f = v.keypoints[k];
        if (!finite_position(f)) {
            EXPECT_EQ(v.count[k], 0) << what << ": keypoint " << k << " at a non-finite position";
        } else if (inside(f.x, f.y)) {
            EXPECT_EQ(v.count[k], 1) << what << ": keypoint " << k << " at (" << f.x << ", " << f.y << ")";
        } else {
            // The searches may also report keypoints outside the band or disc, so callers have to
            // apply their own exact test; only a repeat is an error here.
            EXPECT_LE(v.count[k], 1) << what << ": keypoint " << k << " visited twice";
        }
    }
}

// The points with a x + b y + c = 0. Lines built by through() and lines_for() have a normal (a, b)
// of unit length, which makes |a x + b y + c| the distance from the line, in the same unit as the
// half width.
struct line {
    double a, b, c;
};

// The angle is that of the normal, not of the line itself: angle 0 through (100, 50) gives a = 1,
// b = 0, c = -100, the vertical line x = 100.
line through(double angle, double x, double y) {
    const double a = std::cos(angle), b = std::sin(angle);
    return line{a, b, -(a * x + b * y)};
}

// Lines of every slope through points in and around the keypoints' extent,
// the exact axis directions and diagonals (where the search changes its
// sweep), lines through the extent's corners and lines that miss it.
std::vector<line> lines_for(const feature_set& keypoints, two_view_scene::lcg_source& rng) {
    double x0 = 0, y0 = 0, x1 = 640, y1 = 480;
    bool any = false;
    for (const feature& f : keypoints) {
        if (!finite_position(f)) continue;
        // The first finite keypoint replaces the default 640 by 480 extent, which stays in use
        // only when no position is finite.
        if (!any) x0 = x1 = f.x, y0 = y1 = f.y, any = true;
        x0 = std::fmin(x0, f.x), x1 = std::fmax(x1, f.x), y0 = std::fmin(y0, f.y), y1 = std::fmax(y1, f.y);
    }
    // At least 1, so that a single point or a flat set still gets lines on both sides of it: one
    // keypoint at x = 123.25 draws x from 123.05 to 123.45.
    const double w = std::fmax(x1 - x0, 1), h = std::fmax(y1 - y0, 1);
    std::vector<line> out;
    for (int k = 0; k < 150; ++k)
        out.push_back(through(rng.uniform(0, 2 * pi), rng.uniform(x0 - 0.2 * w, x1 + 0.2 * w),
                              rng.uniform(y0 - 0.2 * h, y1 + 0.2 * h)));
    // Using one constant for both components makes |a| and |b| exactly equal, which the cosine and
    // sine of a rounded angle need not be.
    const double r2 = std::sqrt(0.5);
    for (const double px : {x0, x1, 0.5 * (x0 + x1)})
        for (const double py : {y0, y1, 0.5 * (y0 + y1)}) {
            out.push_back(line{0, 1, -py});   // horizontal
            out.push_back(line{0, -1, py});   // horizontal, the normal turned
            out.push_back(line{1, 0, -px});   // vertical
            out.push_back(line{-1, 0, px});   // vertical, the normal turned
            out.push_back(line{r2, r2, -r2 * (px + py)});   // diagonals
            out.push_back(line{r2, -r2, -r2 * (px - py)});
            out.push_back(through(0.3, px, py));
            out.push_back(through(2.0, px, py));
        }
    // Lines through keypoints themselves (for the zero-width band).
    for (std::size_t k = 0; k < keypoints.size() && k < 20; ++k)
        if (finite_position(keypoints[k])) {
            // The coefficient of 1 and the exact widening to double make the residual exactly 0 at
            // this keypoint, so even a half width of 0 must find it. The slanted line below may
            // leave a rounding residue, and the predicate then decides by the same formula.
            out.push_back(line{0, 1, -double(keypoints[k].y)});
            out.push_back(line{1, 0, -double(keypoints[k].x)});
            out.push_back(through(rng.uniform(0, 2 * pi), keypoints[k].x, keypoints[k].y));
        }
    // Lines that miss the extent by far.
    out.push_back(line{0, 1, -(y1 + 10 * h)});
    out.push_back(line{1, 0, x0 - 10 * w});
    out.push_back(through(0.7, x1 + 5 * w, y1 + 5 * h));
    return out;
}

// Zero tests the inclusive edge of the band, and 5000 spans the whole of a 640 by 480 image.
const double half_widths[] = {0, 1e-6, 0.5, 3, 40, 5000};
const double radii[] = {0, 0.5, 5, 40, 300, 1e4};

}  // namespace

TEST(KeypointGrid, BandVisitsEveryKeypointWithinItExactlyOnce) {
    two_view_scene::lcg_source rng(21);
    for (const layout& l : layouts()) {
        for (const double per_cell : {2.0, 0.5, 16.0}) {
            // The cover must hold for every value of this second argument, so it is varied while
            // the layout stays the same.
            const keypoint_grid grid(l.keypoints, per_cell);
            for (const line& ln : lines_for(l.keypoints, rng)) {
                for (const double w : half_widths) {
                    visit_counter v(l.keypoints);
                    // The counts are read from v after the call, so the search must call this very
                    // object and not a copy of it.
                    grid.visit_band(ln.a, ln.b, ln.c, w, v);
                    const std::string what = l.name + ", per cell " + std::to_string(per_cell) + ", line " +
                                             std::to_string(ln.a) + " x + " + std::to_string(ln.b) + " y + " +
                                             std::to_string(ln.c) + ", half width " + std::to_string(w);
                    expect_exact_cover(
                        v, [&](double x, double y) { return std::fabs(ln.a * x + ln.b * y + ln.c) <= w; }, what);
                    // Stops at the first failing query; with up to 285 lines and six half widths
                    // per grid, one fault could otherwise print thousands of messages.
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

TEST(KeypointGrid, DiscVisitsEveryKeypointWithinItExactlyOnce) {
    two_view_scene::lcg_source rng(22);
    for (const layout& l : layouts()) {
        for (const double per_cell : {2.0, 0.5, 16.0}) {
            const keypoint_grid grid(l.keypoints, per_cell);
            // Centres in and around the image, on keypoints, on the extent's corners.
            std::vector<std::pair<double, double>> centres;
            for (int k = 0; k < 60; ++k) centres.push_back({rng.uniform(-200, 840), rng.uniform(-200, 680)});
            // At radius 0 a disc centred on a finite keypoint must still find it and all its
            // duplicates. Some of these centres are non-finite in the layouts with such positions;
            // every comparison in the predicate is then false, so only repeats are checked.
            for (std::size_t k = 0; k < l.keypoints.size() && k < 20; ++k)
                centres.push_back({l.keypoints[k].x, l.keypoints[k].y});
            centres.push_back({0, 0});
            centres.push_back({640, 480});
            // Farther than the largest radius, 1e4, from the keypoints of every layout, so the
            // disc holds none of them.
            centres.push_back({-1e4, 3e4});
            for (const auto& centre : centres) {
                for (const double r : radii) {
                    visit_counter v(l.keypoints);
                    grid.visit_disc(centre.first, centre.second, r, v);
                    const std::string what = l.name + ", per cell " + std::to_string(per_cell) + ", disc (" +
                                             std::to_string(centre.first) + ", " + std::to_string(centre.second) +
                                             ") radius " + std::to_string(r);
                    expect_exact_cover(
                        v,
                        [&](double x, double y) {
                            const double dx = x - centre.first, dy = y - centre.second;
                            return dx * dx + dy * dy <= r * r;
                        },
                        what);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

TEST(KeypointGrid, NonFiniteOrNegativeQueriesVisitNothingTwice) {
    // Nothing lies within such a band or disc; the search must still neither
    // crash nor repeat a keypoint.
    two_view_scene::lcg_source rng(23);
    const feature_set keypoints = random_keypoints(rng, 300, 0, 0, 640, 480);
    const keypoint_grid grid(keypoints);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The last line, y = 100, is a valid one: with half width 2 it is the only usable pair of the
    // fifteen, and it shows that the other half widths are refused on their own account.
    const line bad_lines[] = {{nan, 1, 0}, {0, nan, 5}, {0, 1, nan}, {1, 0, inf}, {0, 1, -100}};
    for (const line& ln : bad_lines)
        for (const double w : {nan, -1.0, 2.0}) {
            visit_counter v(keypoints);
            grid.visit_band(ln.a, ln.b, ln.c, w, v);
            // A NaN half width fails w >= 0 just as a negative one does, so it needs no test of
            // its own.
            const bool usable = std::isfinite(ln.a) && std::isfinite(ln.b) && std::isfinite(ln.c) && w >= 0;
            for (std::size_t k = 0; k < keypoints.size(); ++k) {
                EXPECT_LE(v.count[k], 1);
                if (!usable) {
                    EXPECT_EQ(v.count[k], 0) << ln.a << " " << ln.b << " " << ln.c << " " << w;
                }
            }
        }
    for (const double x : {nan, 100.0, inf})
        for (const double r : {nan, -1.0, 3.0}) {
            visit_counter v(keypoints);
            grid.visit_disc(x, 200, r, v);
            // The centre's y is fixed at 200, so usability depends on x and r alone; only x = 100
            // with r = 3 qualifies.
            const bool usable = std::isfinite(x) && r >= 0;
            for (std::size_t k = 0; k < keypoints.size(); ++k) {
                EXPECT_LE(v.count[k], 1);
                if (!usable) {
                    EXPECT_EQ(v.count[k], 0) << x << " " << r;
                }
            }
        }
}

TEST(KeypointGrid, HoldsNoMoreThanItsBound) {
    for (const layout& l : layouts())
        for (const double per_cell : {2.0, 0.5, 1.0, 16.0}) {
            const keypoint_grid grid(l.keypoints, per_cell);
            // The bound is computed from the number of keypoints alone, so it must hold for any
            // layout and any cell setting, including a set with no keypoints.
            EXPECT_LE(grid.memory_bytes(), keypoint_grid::memory_bound(l.keypoints.size()))
                << l.name << ", per cell " << per_cell;
        }
    // Wide and flat extents, where the cell count along one side is capped.
    two_view_scene::lcg_source rng(24);
    for (const int n : {1, 2, 3, 10, 1000, 5000}) {
        const feature_set flat = random_keypoints(rng, n, 0, 0, 1e6, 1);
        const feature_set tall = random_keypoints(rng, n, 0, -1e6, 0.5, 1e6);
        const feature_set square = random_keypoints(rng, n, -1e5, -1e5, 1e5, 1e5);
        for (const feature_set* s : {&flat, &tall, &square})
            EXPECT_LE(keypoint_grid(*s).memory_bytes(), keypoint_grid::memory_bound(s->size())) << n;
    }
}

TEST(KeypointGrid, BandsAndDiscsFarWiderThanTheImageVisitEveryKeypoint) {
    // Half-widths and radii whose cell counts pass the range of an int.
    two_view_scene::lcg_source rng(25);
    const feature_set keypoints = random_keypoints(rng, 500, 0, 0, 640, 480);
    const keypoint_grid grid(keypoints);
    for (const double w : {1e6, 1e11, 1e12, 1e300}) {
        // The farthest of these lines passes within about 10000 of every keypoint, well under the
        // smallest half width of 1e6, so the predicate can simply be true.
        for (const line& ln : {line{0, 1, -240}, line{1, 0, -320}, through(0.4, 100, 100), through(1.2, 5e3, -7e3)}) {
            visit_counter v(keypoints);
            grid.visit_band(ln.a, ln.b, ln.c, w, v);
            expect_exact_cover(v, [](double, double) { return true; },
                               "band half width " + std::to_string(w) + " c " + std::to_string(ln.c));
        }
        visit_counter v(keypoints);
        // At 1e300 the squared radius overflows to infinity, and the disc must still report all
        // 500 keypoints once.
        grid.visit_disc(320, 240, w, v);
        expect_exact_cover(v, [](double, double) { return true; }, "disc radius " + std::to_string(w));
    }
}
