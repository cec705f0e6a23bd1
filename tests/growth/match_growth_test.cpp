// Growth adds the matches that agree with the pair's geometry and with the
// similarity of the nearest groups, one-to-one, and refuses those that agree
// with only one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "growth/growth_options.h"
#include "growth/match_growth.h"
#include "growth/pair_verification.h"
#include "growth_scene.h"

namespace {

using growth_scene::keypoint;

// How a decoy takes the place of a keypoint's true counterpart in the second
// image: where it lies relative to the true position, its scale and
// orientation relative to the true keypoint's.
struct decoy_kind {
    const char* name;
    double dx, dy, scale_factor, turn;
};

// The camera moves along x, so epipolar lines are image rows: a decoy moved
// along x agrees with the geometry, one moved along y does not.
const decoy_kind decoys[] = {
    {"on the epipolar line, far from the groups' similarity", 60, 0, 1, 0},
    {"on the epipolar line, just outside the similarity radius", -40, 0, 1, 0},
    {"at the true position, turned by 90 degrees", 0, 0, 1, 1.5707963},
    {"at the true position, at 2.5 times the scale", 0, 0, 2.5, 0},
    {"where the similarity predicts, 8 px off the epipolar line", 0, 8, 1, 0},
};

struct scene {
    feature_set from, to;
    std::vector<int> truth;           // to-keypoint of each from-keypoint, -1 when it has none
    std::vector<match_group> groups;  // two groups of true matches
    std::vector<int> decoyed;         // from-keypoints whose counterpart is a decoy
    int rival = -1;                   // a from-keypoint competing for the target of from[5]
    int echoed = -1;                  // a from-keypoint with a look-alike far away in `to`
};

// A grid of keypoints over the first image at depths 9 ... 11, seen by a
// camera moved 1 along x: a translation of 73 ... 89 px, which the
// similarity of each group follows to within 8 px.
scene make_scene() {
    two_view_scene::lcg_source rng(11);
    scene s;
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 12; ++c) {
            const double x = 120 + 40 * c + rng.uniform(-8, 8), y = 40 + 44 * r + rng.uniform(-8, 8);
            const double disparity = 800.0 / rng.uniform(9, 11);
            const double scale = rng.uniform(2, 6), ori = rng.uniform(-3, 3);
            const int i = static_cast<int>(s.from.size());
            s.from.push_back(keypoint(x, y, scale, ori, growth_scene::random_descriptor(rng), i));
            s.truth.push_back(static_cast<int>(s.to.size()));
            s.to.push_back(keypoint(x - disparity + rng.uniform(-0.2, 0.2), y + rng.uniform(-0.2, 0.2),
                                    scale * rng.uniform(0.95, 1.05), ori + rng.uniform(-0.05, 0.05),
                                    growth_scene::perturbed(s.from.back().descr, rng), i));
        }
    // Unrelated keypoints of the second image.
    for (int k = 0; k < 40; ++k)
        s.to.push_back(keypoint(rng.uniform(0, 640), rng.uniform(0, 480), rng.uniform(2, 6), rng.uniform(-3, 3),
                                growth_scene::random_descriptor(rng), static_cast<int>(s.to.size())));
    // Groups: 15 true matches of the left and 15 of the right half.
    s.groups.resize(2);
    for (int i = 0; i < static_cast<int>(s.from.size()); ++i) {
        match_group& g = s.groups[s.from[i].x < 320 ? 0 : 1];
        if (i % 3 == 0 && g.size() < 15) g.emplace_back(i, s.truth[i]);
    }
    // Decoys replace the counterparts of a few keypoints not in any group.
    int i = 1;
    for (const decoy_kind& d : decoys) {
        while (i % 3 == 0) ++i;
        feature& t = s.to[s.truth[i]];
        t.x += static_cast<float>(d.dx);
        t.y += static_cast<float>(d.dy);
        t.scale *= static_cast<float>(d.scale_factor);
        t.ori += static_cast<float>(d.turn);
        s.decoyed.push_back(i);
        s.truth[i] = -1;
        i += 2;
    }
    // A second keypoint where from[5] is (in no group, not decoyed), slightly
    // less alike to its target than from[5] itself.
    const int k = 5;
    s.rival = static_cast<int>(s.from.size());
    feature rival = s.from[k];
    rival.index = s.rival;
    for (int d = 0; d < 128; d += 4) rival.descr[d] = std::fmin(255, rival.descr[d] + 6);
    s.from.push_back(rival);
    s.truth.push_back(-1);
    // A look-alike of from[8]'s counterpart far from it: from[8] fails the
    // ratio test, but its counterpart's nearest keypoint is from[8] alone.
    s.echoed = 8;
    const feature& echo_of = s.to[s.truth[s.echoed]];
    s.to.push_back(keypoint(echo_of.x + 250, 470 - echo_of.y, echo_of.scale, echo_of.ori,
                            growth_scene::perturbed(s.from[s.echoed].descr, rng), static_cast<int>(s.to.size())));
    return s;
}

std::set<std::pair<int, int>> as_set(const match_group& g) {
    std::set<std::pair<int, int>> out;
    for (const feature_match_track& m : g) out.insert({m.first, m.second});
    return out;
}

}  // namespace

TEST(GrowthMatches, AddsTheTrueMatchesAndRefusesWhatOnlyTheGeometryOrOnlyTheGroupsAccept) {
    const scene s = make_scene();
    ostrel::discarding_sink log;
    // Growth by the groups' similarities refuses every decoy; guided matching
    // takes those on the epipolar line with the true keypoint's scale and
    // orientation, as it would a point at another depth, and refuses the rest.
    for (const bool guided : {false, true}) {
        SCOPED_TRACE(guided ? "guided" : "by similarity");
        growth_options opt;
        opt.guided = guided;
        const verified_pair p = grow_and_verify(opt, s.from, s.to, s.groups, nullptr, nullptr, 1, true, log);
        ASSERT_TRUE(p.accepted) << p.reason;
        EXPECT_EQ(p.model.kind, two_view_model::fundamental);
        EXPECT_EQ(p.n_kept, 30);

        // Groups first, as given; then the growth in ascending first keypoint.
        match_group expected_groups = s.groups[0];
        expected_groups.insert(expected_groups.end(), s.groups[1].begin(), s.groups[1].end());
        ASSERT_GE(p.matches.size(), expected_groups.size());
        for (std::size_t k = 0; k < expected_groups.size(); ++k) {
            EXPECT_EQ(p.matches[k].first, expected_groups[k].first);
            EXPECT_EQ(p.matches[k].second, expected_groups[k].second);
        }
        const match_group grown(p.matches.begin() + expected_groups.size(), p.matches.end());
        EXPECT_TRUE(std::is_sorted(grown.begin(), grown.end(), [](const feature_match_track& a,
                                                                  const feature_match_track& b) {
            return a.first < b.first;
        }));

        std::set<std::pair<int, int>> expected;
        const std::set<std::pair<int, int>> in_groups = as_set(expected_groups);
        for (int i = 0; i < static_cast<int>(s.truth.size()); ++i)
            if (s.truth[i] >= 0 && !in_groups.count({i, s.truth[i]})) expected.insert({i, s.truth[i]});
        std::set<int> taken_decoys;
        if (guided) taken_decoys = {s.decoyed[0], s.decoyed[1]};
        for (const int i : taken_decoys) expected.insert({i, i});  // the decoy took the true keypoint's place
        EXPECT_EQ(as_set(grown), expected);
        EXPECT_EQ(p.n_grown, static_cast<int>(expected.size()));
        for (std::size_t k = 0; k < s.decoyed.size(); ++k)
            for (const feature_match_track& m : grown)
                if (!taken_decoys.count(s.decoyed[k])) {
                    EXPECT_NE(m.first, s.decoyed[k]) << decoys[k].name;
                }
        for (const feature_match_track& m : grown)
            EXPECT_NE(m.first, s.rival) << "one-to-one: the closer descriptor wins";
    }

    match_group expected_groups = s.groups[0];
    expected_groups.insert(expected_groups.end(), s.groups[1].begin(), s.groups[1].end());
    const std::set<std::pair<int, int>> in_groups = as_set(expected_groups);
    std::set<std::pair<int, int>> expected;
    for (int i = 0; i < static_cast<int>(s.truth.size()); ++i)
        if (s.truth[i] >= 0 && !in_groups.count({i, s.truth[i]})) expected.insert({i, s.truth[i]});

    // Looking from the first image only misses the echoed keypoint's match.
    growth_options one_way;
    one_way.guided = false;
    one_way.grow_both_ways = false;
    const verified_pair forward = grow_and_verify(one_way, s.from, s.to, s.groups, nullptr, nullptr, 1, true, log);
    std::set<std::pair<int, int>> expected_forward = expected;
    expected_forward.erase({s.echoed, s.truth[s.echoed]});
    EXPECT_EQ(as_set(match_group(forward.matches.begin() + expected_groups.size(), forward.matches.end())),
              expected_forward);

    // Without growth: the groups alone.
    const verified_pair balanced =
        grow_and_verify(growth_options(), s.from, s.to, s.groups, nullptr, nullptr, 1, false, log);
    EXPECT_EQ(as_set(balanced.matches), in_groups);
}

TEST(GrowthMatches, EachRuleRefusesItsDecoy) {
    // Loosened one at a time, each rule lets its own decoy in: the rules, not
    // chance, keep them out.
    const scene s = make_scene();
    struct loosening {
        const char* name;
        void (*apply)(growth_options&);
        int decoy;  // index into decoys
    };
    const loosening cases[] = {
        {"similarity radius", [](growth_options& o) { o.similarity_radius = 70; }, 0},
        {"orientation", [](growth_options& o) { o.max_orientation_diff = 3.14159; }, 2},
        {"scale", [](growth_options& o) { o.max_scale_factor = 3; }, 3},
        // At 9 px the depth parallax fits an H as well; keep F.
        {"epipolar bound", [](growth_options& o) { o.max_epipolar_error = 9; o.max_h_inlier_ratio = 1; }, 4},
    };
    ostrel::discarding_sink log;
    for (const loosening& c : cases) {
        SCOPED_TRACE(c.name);
        growth_options o;
        c.apply(o);
        const verified_pair p = grow_and_verify(o, s.from, s.to, s.groups, nullptr, nullptr, 1, true, log);
        ASSERT_TRUE(p.accepted) << p.reason;
        bool found = false;
        for (const feature_match_track& m : p.matches) found = found || m.first == s.decoyed[c.decoy];
        EXPECT_TRUE(found) << decoys[c.decoy].name;
    }
}

TEST(GrowthMatches, GroupSimilarityFromPositionsAndKeypoints) {
    // Second keypoints: first ones turned by 30 degrees, scaled by 2, moved by (5, -3).
    feature_set from, to;
    match_group group;
    const double c = std::cos(0.5235987756), s = std::sin(0.5235987756);
    for (int k = 0; k < 6; ++k) {
        const double x = 10.0 * k, y = 7.0 * (k % 3);
        from.push_back(keypoint(x, y, 2, 0.1, {}, k));
        to.push_back(keypoint(2 * (c * x - s * y) + 5, 2 * (s * x + c * y) - 3, 4, 0.1 + 0.5235987756, {}, k));
        group.emplace_back(k, k);
    }
    const group_similarity sim = fit_group_similarity(group, from, to);
    ASSERT_TRUE(sim.valid);
    EXPECT_NEAR(sim.a, 2 * c, 1e-5);
    EXPECT_NEAR(sim.b, 2 * s, 1e-5);
    EXPECT_NEAR(sim.tx, 5, 1e-4);
    EXPECT_NEAR(sim.ty, -3, 1e-4);
    EXPECT_NEAR(sim.log_scale_ratio, std::log(2.0), 1e-6);
    EXPECT_NEAR(sim.rotation, 0.5235987756, 1e-6);
    EXPECT_FALSE(fit_group_similarity(match_group(group.begin(), group.begin() + 1), from, to).valid);
}

TEST(GrowthMatches, DescriptorDistancesAreExact) {
    two_view_scene::lcg_source rng(5);
    feature_set to;
    for (int k = 0; k < 5; ++k) to.push_back(keypoint(0, 0, 1, 0, growth_scene::random_descriptor(rng), k));
    feature query = keypoint(0, 0, 1, 0, growth_scene::perturbed(to[3].descr, rng), 0);
    // The same in doubles: a value that is not an integer takes the double path.
    feature_set to_real = to;
    to_real[0].descr[0] += 0.5;
    for (const feature_set* set : {&to, &to_real}) {
        const descriptor_table table(*set, 128);
        int first, second;
        double d_first, d_second;
        table.nearest_two(query, first, d_first, second, d_second);
        double expect = 0;
        for (int k = 0; k < 128; ++k) expect += (query.descr[k] - to[3].descr[k]) * (query.descr[k] - to[3].descr[k]);
        EXPECT_EQ(first, 3);
        EXPECT_EQ(d_first, expect);
        EXPECT_GE(second, 0);
        EXPECT_GT(d_second, d_first);
    }
}

// Four queries at once give what each gives alone: ties to the lower index,
// a query off the integer path, lengths off the vector width, tiny tables.
TEST(GrowthMatches, FourQueriesAtOnceMatchOneAtATime) {
    two_view_scene::lcg_source rng(11);
    for (std::size_t length : {std::size_t(128), std::size_t(24), std::size_t(5)}) {
        for (std::size_t table_size : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(37)}) {
            feature_set to;
            for (std::size_t k = 0; k < table_size; ++k) {
                std::vector<double> d(length);
                for (double& v : d) v = static_cast<double>(rng.next() % 4);  // many equal distances
                to.push_back(keypoint(0, 0, 1, 0, d, static_cast<int>(k)));
            }
            if (table_size > 3) to[table_size - 1].descr = to[1].descr;  // an exact tie
            const descriptor_table table(to, length);
            feature_set queries;
            for (int k = 0; k < 8; ++k) {
                std::vector<double> d(length);
                for (double& v : d) v = static_cast<double>(rng.next() % 256);
                if (k == 2 && table_size > 1) d = to[1].descr;
                if (k == 5) d[0] += 0.25;  // the double path
                if (k == 6) d.resize(length + 1);  // a length the table does not have
                queries.push_back(keypoint(0, 0, 1, 0, d, k));
            }
            for (int start : {0, 4}) {
                const feature* four[4];
                int first[4], second[4];
                double d_first[4], d_second[4];
                for (int k = 0; k < 4; ++k) four[k] = &queries[start + k];
                table.nearest_two_4(four, first, d_first, second, d_second);
                for (int k = 0; k < 4; ++k) {
                    int f, s;
                    double df, ds;
                    table.nearest_two(queries[start + k], f, df, s, ds);
                    EXPECT_EQ(first[k], f) << length << " " << table_size << " " << start + k;
                    EXPECT_EQ(second[k], s) << length << " " << table_size << " " << start + k;
                    EXPECT_EQ(d_first[k], df);
                    EXPECT_EQ(d_second[k], ds);
                }
            }
        }
    }
}

TEST(GrowthOptions, EverySettingIsChecked) {
    EXPECT_EQ(growth_options().check(), "");
    struct bad {
        const char* name;
        void (*apply)(growth_options&);
    };
    const bad cases[] = {
        {"Epipolar error bound", [](growth_options& o) { o.max_epipolar_error = 0; }},
        {"Epipolar error bound", [](growth_options& o) { o.max_epipolar_error = std::nan(""); }},
        {"Transfer error bound", [](growth_options& o) { o.max_transfer_error = 1.0 / 0.0; }},
        {"Fit confidence", [](growth_options& o) { o.fit_confidence = 1; }},
        {"Fit iterations", [](growth_options& o) { o.fit_max_iterations = 0; }},
        {"Essential-matrix rounds", [](growth_options& o) { o.essential_rounds = 0; }},
        {"Homography inlier ratio", [](growth_options& o) { o.max_h_inlier_ratio = 1.5; }},
        {"Essential inlier ratio", [](growth_options& o) { o.max_e_f_inlier_ratio = std::nan(""); }},
        {"Rotation spread", [](growth_options& o) { o.max_rotation_spread = -0.1; }},
        {"Minimum matches", [](growth_options& o) { o.min_matches = 7; }},
        {"Descriptor ratio", [](growth_options& o) { o.max_descriptor_ratio = 0; }},
        {"Similarity radius", [](growth_options& o) { o.similarity_radius = -1; }},
        {"Scale factor tolerance", [](growth_options& o) { o.max_scale_factor = 1; }},
        {"Orientation tolerance", [](growth_options& o) { o.max_orientation_diff = 4; }},
        {"Similarity groups", [](growth_options& o) { o.similarity_groups = 0; }},
        {"Evidence grid", [](growth_options& o) { o.evidence_grid = 0; }},
        {"False alarms", [](growth_options& o) { o.max_false_alarms = std::nan(""); }},
        {"False alarms", [](growth_options& o) { o.max_false_alarms = 0; }},
    };
    for (const bad& c : cases) {
        growth_options o;
        c.apply(o);
        const std::string line = o.check();
        EXPECT_EQ(line.rfind(std::string("[ERROR] ") + c.name, 0), 0u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // An unusable setting refuses the pair and says so in the log.
    growth_options o;
    o.min_matches = 0;
    ostrel::buffered_sink log;
    const verified_pair p = grow_and_verify(o, feature_set(), feature_set(), {}, nullptr, nullptr, 1, true, log);
    EXPECT_FALSE(p.accepted);
    EXPECT_EQ(log.err_text(), o.check() + "\n");
}
