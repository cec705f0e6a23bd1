#include "growth/pair_verification.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "growth/guided_matching.h"
#include "growth/match_growth.h"
#include "growth/pair_evidence.h"
#include "growth/pair_geometry.h"

namespace {

verified_pair refused(verified_pair p, std::string why) {
    p.matches.clear();
    p.accepted = false;
    p.reason = std::move(why);
    return p;
}

// Guided matching under the model, with opt.guided_refits refits between
// passes. Each refit takes the model again from the kept group matches and
// the guided ones so far, which pass a stricter ratio test (the cleaner they
// are, the better the refit). The kept groups become those of the group
// matches (`members`: group and match) that the refitted model verifies; a
// refit that does not hold, or verifies fewer than min_matches of them, ends
// the refits. The last pass matches at the usual ratio under the last model.
// When that model names a plane or a pure rotation, H is fitted to the same
// matches too and the last pass runs under both: spread over the image, the
// matches of H's pass tell a scene that is one plane (H finds nearly all that
// F finds, and admits fewer wrong ones along the epipolar lines) from one
// that is mostly a plane (F finds more, off the plane), which the groups
// alone cannot: they lean to planar patches. H is kept when its pass finds
// more than max_h_inlier_ratio of what F's finds.
match_group grow_guided(const growth_options& opt, const feature_set& from, const feature_set& to,
                        const std::vector<std::pair<int, feature_match_track>>& members,
                        std::vector<match_group>& kept, pair_geometry& model, const double* K1, const double* K2,
                        std::uint64_t pair_seed, ostrel::message_sink& log, const descriptor_neighbours* neighbours,
                        const pair_descriptor_bytes& bytes) {
    growth_options refit_opt = opt;
    refit_opt.guided_ratio = std::min(opt.guided_ratio, opt.guided_refit_ratio);
    auto position = [&](const feature_match_track& m) {
        return point_match{from[m.first].x, from[m.first].y, to[m.second].x, to[m.second].y};
    };
    // The group matches a model verifies, in their groups; fewer than min_matches: none.
    auto verified_by = [&](const pair_geometry& g, std::vector<match_group>& out) {
        out.assign(kept.size(), match_group());
        int n = 0;
        for (const auto& [group, m] : members)
            if (g.agrees(opt, position(m))) {
                out[group].push_back(m);
                ++n;
            }
        return n >= opt.min_matches;
    };
    auto count = [](const std::vector<match_group>& groups, const match_group& grown) {
        std::size_t n = grown.size();
        for (const match_group& g : groups) n += g.size();
        return n;
    };

    const guided_matcher matcher(from, to, neighbours, bytes);
    std::vector<point_match> last_fit;  // the matches of the last refit that held
    std::uint64_t last_seed = 0;
    for (int round = 0; round < opt.guided_refits; ++round) {
        const match_group grown = matcher.match(refit_opt, kept, model);
        std::vector<point_match> all;
        for (const match_group& g : kept)
            for (const feature_match_track& m : g) all.push_back(position(m));
        for (const feature_match_track& m : grown) all.push_back(position(m));
        const std::uint64_t seed = mix_seed(pair_seed, 100 + round);
        const pair_geometry refit = fit_pair_geometry(opt, all, K1, K2, seed, log);
        std::vector<match_group> agreeing;
        if (!refit.found() || !verified_by(refit, agreeing)) break;
        model = refit;
        kept = std::move(agreeing);
        last_fit = std::move(all);
        last_seed = seed;
    }
    match_group grown = matcher.match(opt, kept, model);

    const int config = model.model.colmap_config;
    const bool plane_or_rotation = config == two_view_model::planar || config == two_view_model::panoramic ||
                                   config == two_view_model::planar_or_panoramic;
    if (plane_or_rotation && model.model.kind != two_view_model::homography && !last_fit.empty()) {
        const pair_geometry plane = fit_pair_geometry(opt, last_fit, K1, K2, last_seed, log,
                                                      model_preference::homography_when_it_explains);
        std::vector<match_group> plane_kept;
        if (plane.found() && plane.model.kind == two_view_model::homography && verified_by(plane, plane_kept)) {
            match_group plane_grown = matcher.match(opt, plane_kept, plane);
            if (count(plane_kept, plane_grown) > opt.max_h_inlier_ratio * count(kept, grown)) {
                model = plane;
                kept = std::move(plane_kept);
                grown = std::move(plane_grown);
            }
        }
    }
    return grown;
}

}  // namespace

verified_pair grow_and_verify(const growth_options& opt, const feature_set& from, const feature_set& to,
                              const std::vector<match_group>& groups, const double* K1, const double* K2,
                              std::uint64_t pair_seed, bool grow, ostrel::message_sink& log,
                              const descriptor_neighbours* neighbours, const pair_descriptor_bytes& bytes) {
    verified_pair result;
    const std::string bad_option = opt.check();
    if (!bad_option.empty()) {
        log.err() << bad_option << std::endl;
        return refused(result, bad_option);
    }
    if ((K1 == nullptr) != (K2 == nullptr)) return refused(result, "only one of the two images is calibrated");

    // The group matches in group order, one-to-one: a keypoint matched twice
    // keeps its first match.
    std::vector<bool> seen_from(from.size(), false), seen_to(to.size(), false);
    std::vector<point_match> points;
    std::vector<std::pair<int, feature_match_track>> members;  // (group, match)
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const feature_match_track& m : groups[g]) {
            ++result.n_group_matches;
            if (m.first < 0 || static_cast<std::size_t>(m.first) >= from.size() || m.second < 0 ||
                static_cast<std::size_t>(m.second) >= to.size()) {
                std::ostringstream why;
                why << "a group match names keypoint " << m.first << " or " << m.second << " beyond the sets ("
                    << from.size() << " and " << to.size() << " keypoints)";
                return refused(result, why.str());
            }
            if (seen_from[m.first] || seen_to[m.second]) continue;
            seen_from[m.first] = seen_to[m.second] = true;
            const feature& a = from[m.first];
            const feature& b = to[m.second];
            points.push_back(point_match{a.x, a.y, b.x, b.y});
            members.emplace_back(static_cast<int>(g), m);
        }
    if (static_cast<int>(points.size()) < opt.min_matches) {
        std::ostringstream why;
        why << "only " << points.size() << " group matches (fewer than " << opt.min_matches << ")";
        return refused(result, why.str());
    }

    const pair_geometry geometry = fit_pair_geometry(opt, points, K1, K2, pair_seed, log);
    result.model = geometry.model;
    if (!geometry.found()) return refused(result, geometry.failure);

    std::vector<match_group> kept(groups.size());
    for (std::size_t k = 0; k < members.size(); ++k)
        if (geometry.inliers[k]) {
            kept[members[k].first].push_back(members[k].second);
            result.matches.push_back(members[k].second);
        }
    result.n_kept = static_cast<int>(result.matches.size());
    if (result.n_kept < opt.min_matches) {
        std::ostringstream why;
        why << "only " << result.n_kept << " group matches agree with the model (fewer than " << opt.min_matches
            << ")";
        return refused(result, why.str());
    }

    match_group grown;
    if (grow && opt.guided) {
        pair_geometry model = geometry;
        grown = grow_guided(opt, from, to, members, kept, model, K1, K2, pair_seed, log, neighbours, bytes);
        result.matches.clear();
        for (const match_group& g : kept) result.matches.insert(result.matches.end(), g.begin(), g.end());
        result.n_kept = static_cast<int>(result.matches.size());
        result.model = model.model;
    } else if (grow) {
        grown = grow_matches(opt, from, to, kept, geometry, neighbours, bytes);
    }
    result.n_grown = static_cast<int>(grown.size());
    result.matches.insert(result.matches.end(), grown.begin(), grown.end());
    // Inliers that a model of this kind would gather by chance are no evidence.
    match_group tested;
    tested.reserve(members.size() + grown.size());
    for (const auto& member : members) tested.push_back(member.second);
    tested.insert(tested.end(), grown.begin(), grown.end());
    const pair_evidence evidence = weigh_pair_evidence(opt, from, to, tested, result.matches, result.model.kind);
    if (!evidence.passed) return refused(result, evidence.refusal);
    result.accepted = true;
    return result;
}
