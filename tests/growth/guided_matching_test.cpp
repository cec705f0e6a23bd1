// Guided matching finds, under the pair's model, what growth by the groups'
// similarities cannot: matches hidden by repeated structure elsewhere in the
// image, and matches far from every group.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "growth/growth_options.h"
#include "growth/guided_matching.h"
#include "growth/match_growth.h"
#include "growth_scene.h"

namespace {

using growth_scene::keypoint;

// The camera moves along x: epipolar lines are image rows, and the scene's
// plane at the groups' depth maps by x' = x - 80 (the homography below).
const double disparity = 80;

pair_geometry rows_geometry() {
    pair_geometry g;
    g.model.kind = two_view_model::fundamental;
    const double F[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};  // b^T F a = a_y - b_y
    std::copy(F, F + 9, g.pixel_matrix);
    return g;
}

pair_geometry plane_geometry() {
    pair_geometry g;
    g.model.kind = two_view_model::homography;
    const double H[9] = {1, 0, -disparity, 0, 1, 0, 0, 0, 1};
    std::copy(H, H + 9, g.pixel_matrix);
    return g;
}

std::vector<double> nudged(std::vector<double> d, int k) {
    d[k] += d[k] < 255 ? 1 : -1;
    return d;
}

struct scene {
    feature_set from, to;
    std::vector<match_group> groups;
    int add(feature_set& set, double x, double y, std::vector<double> descr) {
        const int k = static_cast<int>(set.size());
        set.push_back(keypoint(x, y, 3, 0.5, std::move(descr), k));
        return k;
    }
};

// A keypoint under test and its true counterpart.
struct probe {
    const char* name;
    int from, to;
    bool under_rows, under_plane;  // matched by guided matching under each model
};

}  // namespace

TEST(GuidedMatching, FindsMatchesHiddenByRepeatedStructureOrFarFromEveryGroup) {
    two_view_scene::lcg_source rng(41);
    scene s;
    // One group of twelve true matches at the plane's depth.
    s.groups.resize(1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            const double x = 100 + 30 * c, y = 150 + 40 * r;
            const std::vector<double> d = growth_scene::random_descriptor(rng);
            const int i = s.add(s.from, x, y, d), j = s.add(s.to, x - disparity, y, growth_scene::perturbed(d, rng));
            s.groups[0].emplace_back(i, j);
        }
    // A keypoint and its counterpart on its row, each with an unrelated
    // keypoint 1.6 px beside it, so that the model never allows one alone.
    auto pair_at = [&](double x, double y, double x2, const std::vector<double>& d, const std::vector<double>& d2) {
        const int i = s.add(s.from, x, y, d), j = s.add(s.to, x2, y, d2);
        s.add(s.from, x + 1.5, y + 0.5, growth_scene::random_descriptor(rng));
        s.add(s.to, x2 + 1.5, y + 0.5, growth_scene::random_descriptor(rng));
        return std::make_pair(i, j);
    };

    // A window repeated on two rows of both images: each keypoint's nearest
    // two of the whole other image are the two windows, alike to within one
    // unit, so no global ratio test passes; the epipolar band holds one.
    const std::vector<double> window = growth_scene::random_descriptor(rng);
    const std::vector<double> window_seen = growth_scene::perturbed(window, rng);
    const auto a = pair_at(200, 300, 200 - disparity, window, window_seen);
    const auto a2 = pair_at(450, 100, 450 - disparity, nudged(window, 0), nudged(window_seen, 1));
    // Far from the group, at another depth: its match lies on its row, 70 px
    // from where the group's similarity carries it.
    const std::vector<double> lone = growth_scene::random_descriptor(rng);
    const auto b = pair_at(560, 420, 560 - 150, lone, growth_scene::perturbed(lone, rng));
    // On the plane, with look-alikes on its own row of the second image and
    // on another row of the first: the band holds both look-alikes of the
    // second image, the plane's transfer disc only the true one.
    const std::vector<double> sign = growth_scene::random_descriptor(rng);
    const std::vector<double> sign_seen = growth_scene::perturbed(sign, rng);
    const auto c = pair_at(300, 380, 300 - disparity, sign, sign_seen);
    s.add(s.to, 520, 380, nudged(sign_seen, 2));
    s.add(s.from, 300, 40, nudged(sign, 3));

    // Mutual choice: `chooser`'s only look-alike in its band prefers
    // `rival`, a closer keypoint of the first image, which itself prefers a
    // keypoint of its own; neither match of the look-alike stands.
    const std::vector<double> mark = growth_scene::random_descriptor(rng);
    std::vector<double> mark_close = mark;
    for (double& v : mark_close) v = std::fmin(255, std::fmax(0, v + std::floor(rng.uniform(-1, 2))));
    const int chooser = s.add(s.from, 520, 250, growth_scene::perturbed(mark, rng));
    const int rival = s.add(s.from, 540, 251.5, mark_close);
    const int chosen = s.add(s.to, 400, 250, mark);
    const int rivals_own = s.add(s.to, 420, 253, mark_close);
    s.add(s.to, 300, 250.2, growth_scene::random_descriptor(rng));

    const probe probes[] = {
        {"repeated structure, first row", a.first, a.second, true, true},
        {"repeated structure, second row", a2.first, a2.second, true, true},
        {"far from every group, off the groups' similarity", b.first, b.second, true, false},
        {"look-alike on the epipolar line, off the plane", c.first, c.second, false, true},
        {"its choice chose another keypoint", chooser, chosen, false, false},
        {"the other keypoint, off the groups' similarity and the plane", rival, rivals_own, true, false},
    };
    std::set<std::pair<int, int>> expected_rows, expected_plane;
    for (const probe& p : probes) {
        if (p.under_rows) expected_rows.insert({p.from, p.to});
        if (p.under_plane) expected_plane.insert({p.from, p.to});
    }

    const growth_options opt;
    auto as_set = [](const match_group& g) {
        std::set<std::pair<int, int>> out;
        for (const feature_match_track& m : g) out.insert({m.first, m.second});
        return out;
    };
    auto names = [&](const std::set<std::pair<int, int>>& got) {
        std::string out;
        for (const probe& p : probes)
            if (got.count({p.from, p.to})) out += std::string(" [") + p.name + "]";
        return out + " of " + std::to_string(got.size());
    };
    // Growth by the groups' similarities finds none of them.
    const std::set<std::pair<int, int>> grown = as_set(grow_matches(opt, s.from, s.to, s.groups, rows_geometry()));
    EXPECT_TRUE(grown.empty()) << names(grown);
    // Guided matching finds each where its model allows it, and nothing else.
    const std::set<std::pair<int, int>> by_rows = as_set(guided_matches(opt, s.from, s.to, s.groups, rows_geometry()));
    EXPECT_EQ(by_rows, expected_rows) << "under F:" << names(by_rows);
    const std::set<std::pair<int, int>> by_plane =
        as_set(guided_matches(opt, s.from, s.to, s.groups, plane_geometry()));
    EXPECT_EQ(by_plane, expected_plane) << "under H:" << names(by_plane);
}
