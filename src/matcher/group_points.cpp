/*
 * Flattens the matches of several groups into two parallel lists of descriptor-free keypoints.
 */
#include "matcher/group_points.h"

namespace {

feature position_of(const feature& f) {
    feature p(f.x, f.y, f.index);
    p.scale = f.scale;
    p.ori = f.ori;
    return p;
}

}  // namespace

void gather_group_points(const std::vector<const match_group*>& groups, const feature_set& from,
                         const feature_set& to, std::vector<feature>& points_from, std::vector<feature>& points_to) {
    for (const match_group* group : groups)
        for (const feature_match_track& m : *group) {
            // The match holds keypoint index fields, used here as positions in the sets, with at()
            // checking their range.
            points_from.push_back(position_of(from.at(m.first)));
            points_to.push_back(position_of(to.at(m.second)));
        }
}
