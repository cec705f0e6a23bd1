/*
 * Runs the group stage chosen by the method, then either joins the groups into one match list or
 * passes them through the epipolar filter. The groups and neighbours are kept in the result in
 * both cases.
 */
#include "matcher/pair_matcher.h"

#include <utility>

pair_result match_image_pair(const pair_context& ctx, const feature_set& from, const feature_set& to,
                             bool peel_off) {
    const matcher_options& opt = ctx.options;
    pair_result result;
    group_extraction grouped;
    if (opt.method == matcher_options::AGT)
        grouped = extract_groups(ctx, from, to, peel_off);
    else if (opt.method == matcher_options::CPGT)
        grouped = play_group_game(ctx, from, to);
    result.groups = std::move(grouped.groups);
    result.n_matches = grouped.n_matches;
    result.neighbours = std::move(grouped.neighbours);

    if (opt.filter == matcher_options::NoFilter) {
        // Matches are appended group by group, so extraction order is preserved.
        for (const match_group& group : result.groups)
            result.matches.insert(result.matches.end(), group.begin(), group.end());
        result.n_groups = static_cast<int>(result.groups.size());
    } else if (opt.filter == matcher_options::StratifiedEpipolarFilter) {
        filtered_matches filtered =
            stratified_filter(ctx, from, to, result.groups, matcher_options::filter_rounds, opt.filter_max_epi_dist);
        result.matches = std::move(filtered.matches);
        // Replaces the group stage's count. n_groups becomes 1 even though result.groups still
        // holds every group.
        result.n_matches = filtered.n_inliers;
        result.n_groups = 1;
    }
    return result;
}
