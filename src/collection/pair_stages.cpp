/*
 * Takes a matched pair through the stages after grouping and returns its final matches, model and
 * note. Without verification the matches pass through as they are, with a model fitted only if the
 * filter ran. With it, the groups, cut down to the filter's matches when there is a filter, go to
 * grow_and_verify, whose verdict becomes the note. Both paths draw from one seed derived from the
 * pair's stream seed.
 */
#include "collection/pair_stages.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include "growth/pair_geometry.h"
#include "growth/pair_verification.h"
#include "collection/pair_stream.h"

namespace {

// The verification's draws come from a stream of their own, apart from the
// matcher's, so that neither shifts the other.
std::uint64_t stage_seed(std::uint64_t stream_seed) { return splitmix64(stream_seed ^ 0x7665726966790000ULL); }

const char* model_name(const two_view_model& m) {
    switch (m.kind) {
    case two_view_model::fundamental: return "a fundamental matrix";
    case two_view_model::homography: return "a homography";
    case two_view_model::essential: return "an essential matrix";
    default: return "no model";
    }
}

// Gives for example "verified by a homography: 40 of 52 group matches agree, 13 grown"; the last
// part appears only when growth was asked for, even if it added 0.
std::string verdict(const verified_pair& v, bool grow) {
    std::ostringstream ss;
    if (!v.accepted) {
        ss << "refused: " << v.reason;
        return ss.str();
    }
    ss << "verified by " << model_name(v.model) << ": " << v.n_kept << " of " << v.n_group_matches
       << " group matches agree";
    if (grow) ss << ", " << v.n_grown << " grown";
    return ss.str();
}

// A model for the matches the filter kept, fitted as the verification fits
// one; the filter itself keeps its essential matrix to itself.
two_view_model filter_model(const growth_options& opt, const feature_set& from, const feature_set& to,
                            const match_group& kept, const image_calibration& c1, const image_calibration& c2,
                            std::uint64_t seed, ostrel::message_sink& log) {
    // Too few matches to fit: the default model is returned, as it is when the fit finds nothing.
    if (static_cast<int>(kept.size()) < opt.min_matches) return two_view_model();
    std::vector<point_match> points;
    points.reserve(kept.size());
    for (const feature_match_track& m : kept)
        points.push_back(point_match{from[m.first].x, from[m.first].y, to[m.second].x, to[m.second].y});
    const pair_geometry g = fit_pair_geometry(opt, points, c1.K.data(), c2.K.data(), seed, log);
    return g.found() ? g.model : two_view_model();
}

}  // namespace

// Matches are compared by their two keypoint numbers alone. Groups and their matches keep their
// order, and a group left with nothing is dropped: {a, b} and {c} with only b kept give the single
// group {b}.
std::vector<match_group> groups_within(const std::vector<match_group>& groups, const match_group& kept) {
    std::set<std::pair<int, int>> keep;
    for (const feature_match_track& m : kept) keep.emplace(m.first, m.second);
    std::vector<match_group> out;
    for (const match_group& g : groups) {
        match_group part;
        for (const feature_match_track& m : g)
            if (keep.count({m.first, m.second})) part.push_back(m);
        if (!part.empty()) out.push_back(std::move(part));
    }
    return out;
}

staged_pair run_pair_stages(const pair_stage_options& opt, const feature_set& from, const feature_set& to,
                            const pair_result& matched, const image_calibration& c1, const image_calibration& c2,
                            std::uint64_t stream_seed, ostrel::message_sink& log, const pair_descriptor_bytes& bytes) {
    staged_pair staged;
    const std::uint64_t seed = stage_seed(stream_seed);
    if (!opt.verify) {
        staged.matches = matched.matches;
        if (opt.filter) staged.model = filter_model(opt.growth, from, to, staged.matches, c1, c2, seed, log);
        return staged;
    }
    // The groups still hold what the filter removed, while matched.matches holds what it kept.
    // Without a filter the reference below binds to matched.groups and saves a copy.
    const std::vector<match_group> filtered = opt.filter ? groups_within(matched.groups, matched.matches)
                                                         : std::vector<match_group>();
    const std::vector<match_group>& groups = opt.filter ? filtered : matched.groups;
    verified_pair v = grow_and_verify(opt.growth, from, to, groups, verification_calibration(c1, c2, 0),
                                      verification_calibration(c1, c2, 1), seed, opt.grow, log, &matched.neighbours, bytes);
    // Written for refused pairs too, and before the matches are moved out of v.
    staged.note = verdict(v, opt.grow);
    // One line, whatever a reason holds: the journal keeps it on one.
    std::replace(staged.note.begin(), staged.note.end(), '\n', ' ');
    // A refused pair keeps its empty match list and default model; the matcher's own matches are
    // not used in their place.
    if (v.accepted) {
        staged.matches = std::move(v.matches);
        staged.model = v.model;
    }
    return staged;
}
