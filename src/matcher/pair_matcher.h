// Matching one image pair, as a function of the options, the two keypoint sets
// (in this order), their calibrations, a random source and a message sink.
// Nothing here reads or writes state shared with other pairs: a front end may
// match any number of pairs at once, each with its own source and sink.
#pragma once

#include <cstddef>
#include <vector>

#include "io/descriptor_neighbours.h"
#include "io/match_types.h"
#include "matcher/matcher_options.h"
#include "ostrel/message_sink.h"
#include "ostrel/random_source.h"

struct matcher_workspace;

// Limits the memory that the pairs being matched at the same time may hold.
class memory_budget {
public:
    virtual ~memory_budget() = default;
    // Waits until `bytes` fit beside what others hold; false, without waiting,
    // when they could never fit.
    virtual bool acquire(std::size_t bytes) = 0;
    virtual void release(std::size_t bytes) = 0;
};

// What the classic pair loop carries from one pair to the next. Pairs matched
// independently each start from a fresh value.
struct carried_state {
    // Half-width of the square of keypoints removed around each member of an
    // extracted group; the first removal without peel-off sets it to 0.5 for good.
    double removal_radius = 15.0;
};

struct pair_context {
    const matcher_options& options;
    image_pair images;  // the pair's image numbers, for messages
    const double* K1;   // 3 x 3 calibration of the first image, row order
    const double* K2;   // and of the second
    ostrel::random_source& rng;
    ostrel::message_sink& sink;
    carried_state& carried;
    memory_budget* budget = nullptr;  // none: only options.max_payoff_bytes limits a pair
    // Buffers reused from pair to pair; none: the calling thread's own.
    matcher_workspace* workspace = nullptr;
    // With the byte candidate search: the sets' descriptors as bytes, when
    // the sets carry none of their own.
    pair_descriptor_bytes bytes = pair_descriptor_bytes();
};

// Groups of matches, each consistent with one similarity, in extraction order.
struct group_extraction {
    std::vector<match_group> groups;
    int n_matches = 0;
    // What the byte candidate search found besides the candidates; empty
    // after any other search.
    descriptor_neighbours neighbours;
};

// The matches of the pair's groups that agree with one essential matrix.
struct filtered_matches {
    match_group matches;
    int n_inliers = 0;
};

struct pair_result {
    std::vector<match_group> groups;  // as the group stage returned them
    match_group matches;              // what the match file holds for the pair
    int n_matches = 0;
    int n_groups = 0;
    descriptor_neighbours neighbours;  // of the group stage, for growing the groups
};

// Group extraction by infection-immunization dynamics over the candidate
// matches. Without peel_off only the matched keypoints themselves are removed
// after each group.
group_extraction extract_groups(const pair_context& ctx, const feature_set& from, const feature_set& to,
                                bool peel_off);

// The group-level consistency game over the extracted groups, with the
// calibrations ctx.K1 and ctx.K2.
group_extraction play_group_game(const pair_context& ctx, const feature_set& from, const feature_set& to);

// The chance that one round of the filter draws five inliers, from each
// drawable group's inlier share: five distinct groups drawn uniformly and one
// match of each (e_5(shares) / C(G, 5)), or with four groups or fewer five
// draws with replacement ((mean share)^5). The adaptive stop counts rounds by it.
double stratified_all_inlier_chance(const std::vector<double>& shares);

// Five-point sampling across the groups; keeps the matches within
// max_epiline_dist pixels of the best hypothesis' epipolar lines.
filtered_matches stratified_filter(const pair_context& ctx, const feature_set& from, const feature_set& to,
                                   const std::vector<match_group>& groups, int rounds, double max_epiline_dist);

// Bytes the group stage of match_image_pair holds at most for sets of these
// sizes and descriptor length with the byte candidate search and sparse
// payoffs within options.max_game_bytes (0 when these options set no such
// bound): the candidate search, its tables and candidates, and the game.
std::size_t group_stage_memory_bound(const matcher_options& options, std::size_t n_from, std::size_t n_to,
                                     std::size_t descriptor_length);

// The whole pair as the options ask: groups by the chosen method, then the
// filter if one is chosen.
pair_result match_image_pair(const pair_context& ctx, const feature_set& from, const feature_set& to,
                             bool peel_off);
