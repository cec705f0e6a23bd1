// The pair geometry keeps the inliers of the model that explains the most
// matches, F (E with a calibration), with H naming a planar scene or a pure
// rotation; for matches spread over the images H itself is kept then.
#include <gtest/gtest.h>

#include <string>

#include "growth/pair_geometry.h"
#include "growth_scene.h"

namespace {

struct geometry_case {
    const char* name;
    growth_scene::structure_t structure;
    bool calibrated;
    model_preference preference;
    two_view_model::kind_t kind;
    int colmap_config;
    // Random pairs that may agree: an epipolar band catches more of them
    // than a homography's disc, most of all when the scene does not fix it.
    int max_false_inliers;
};

const model_preference most = model_preference::most_inliers;
const model_preference plane = model_preference::homography_when_it_explains;

const geometry_case geometry_cases[] = {
    {"planar scene", growth_scene::planar, false, most, two_view_model::fundamental,
     two_view_model::planar_or_panoramic, 4},
    {"planar scene, calibrated", growth_scene::planar, true, most, two_view_model::essential, two_view_model::planar,
     4},
    {"pure rotation, calibrated", growth_scene::rotation_only, true, most, two_view_model::essential,
     two_view_model::panoramic, 4},
    {"general scene", growth_scene::general, false, most, two_view_model::fundamental, two_view_model::uncalibrated, 2},
    {"general scene, calibrated", growth_scene::general, true, most, two_view_model::essential,
     two_view_model::calibrated, 2},
    {"planar scene, spread matches", growth_scene::planar, false, plane, two_view_model::homography,
     two_view_model::planar_or_panoramic, 2},
    {"planar scene, calibrated, spread matches", growth_scene::planar, true, plane, two_view_model::homography,
     two_view_model::planar, 2},
    {"pure rotation, calibrated, spread matches", growth_scene::rotation_only, true, plane,
     two_view_model::homography, two_view_model::panoramic, 2},
    {"general scene, spread matches", growth_scene::general, false, plane, two_view_model::fundamental,
     two_view_model::uncalibrated, 2},
};

}  // namespace

TEST(GrowthGeometry, KeepsTheModelThatExplainsTheScene) {
    const int n_true = 80, n_outliers = 20;
    for (const geometry_case& c : geometry_cases) {
        SCOPED_TRACE(c.name);
        const std::vector<point_match> matches = growth_scene::correspondences(c.structure, n_true, n_outliers, 0.3, 7);
        const double* K = c.calibrated ? growth_scene::K : nullptr;
        const growth_options opt;
        ostrel::buffered_sink log;
        const pair_geometry g = fit_pair_geometry(opt, matches, K, K, 99, log, c.preference);
        ASSERT_TRUE(g.found()) << g.failure;
        EXPECT_EQ(g.model.kind, c.kind);
        EXPECT_EQ(g.model.colmap_config, c.colmap_config);

        // Every true correspondence agrees; a random pair only by chance.
        int true_in = 0, false_in = 0;
        for (int k = 0; k < n_true + n_outliers; ++k) {
            EXPECT_EQ(g.inliers[k], g.agrees(opt, matches[k])) << k;
            (k < n_true ? true_in : false_in) += g.inliers[k] ? 1 : 0;
        }
        EXPECT_EQ(true_in, n_true);
        EXPECT_LE(false_in, c.max_false_inliers);
        EXPECT_EQ(g.model.n_inliers, true_in + false_in);
        EXPECT_EQ(log.err_text() + log.out_text(), "");
    }
}

// No match within an epipolar bound this tight: H alone holds (there was no
// other model to compare it with).
TEST(GrowthGeometry, AHomographyAloneWhenNoEpipolarModelHolds) {
    const std::vector<point_match> matches = growth_scene::correspondences(growth_scene::planar, 80, 20, 0.3, 7);
    growth_options opt;
    opt.max_epipolar_error = 1e-9;
    for (const double* K : {static_cast<const double*>(nullptr), growth_scene::K}) {
        ostrel::buffered_sink log;
        const pair_geometry g = fit_pair_geometry(opt, matches, K, K, 99, log, most);
        ASSERT_TRUE(g.found()) << g.failure;
        EXPECT_EQ(g.model.kind, two_view_model::homography);
        EXPECT_EQ(g.n_fundamental, 0);
    }
}

TEST(GrowthGeometry, NoModelFromRandomPairs) {
    const std::vector<point_match> matches = growth_scene::correspondences(growth_scene::general, 0, 40, 0.0, 3);
    ostrel::buffered_sink log;
    const pair_geometry g = fit_pair_geometry(growth_options(), matches, nullptr, nullptr, 5, log);
    EXPECT_FALSE(g.found());
    EXPECT_EQ(g.model.colmap_config, two_view_model::degenerate);
    EXPECT_NE(g.failure.find("no two-view model"), std::string::npos) << g.failure;
}

TEST(GrowthGeometry, ResidualsInPixels) {
    // F of a pure horizontal translation: epipolar lines are the image rows.
    const double F[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};
    EXPECT_DOUBLE_EQ(symmetric_epipolar_distance(F, point_match{10, 20, 50, 23}), 3.0);
    EXPECT_DOUBLE_EQ(symmetric_epipolar_distance(F, point_match{10, 20, 90, 20}), 0.0);
    const double H[9] = {2, 0, 1, 0, 2, 0, 0, 0, 1};
    EXPECT_DOUBLE_EQ(transfer_error(H, point_match{1, 1, 6, 6}), 5.0);  // H a = (3, 2)
    const double at_infinity[9] = {1, 0, 0, 0, 1, 0, 1, 0, 0};
    EXPECT_TRUE(std::isinf(transfer_error(at_infinity, point_match{0, 5, 0, 0})));
}
