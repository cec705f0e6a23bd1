/*
 * Takes the candidates around an extracted group out of the game by zeroing their payoffs, on a
 * dense or a sparse matrix. Candidates keep their numbers, so the indices in kept stay valid from
 * pass to pass, and the shared active flags record who is still playing. The dense form scans all
 * candidates for each member, while the sparse one asks a candidate_locator, built once from the
 * keypoint positions, for those inside the square. Both apply the same strict bounds, first around
 * the member's source keypoint and then around its target.
 */
#include "matcher/group_removal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// The removal, with drop(i) taking candidate i out of the game.
template <typename Drop>
void remove_around_group(std::size_t n, const std::vector<feature>& f1, const std::vector<feature>& f2,
                         const std::vector<association>& candidates, const std::vector<std::pair<int, int>>& kept,
                         int start, std::vector<bool>& active, bool peel_off, double& radius, Drop drop) {
    if (!peel_off) radius = 0.5;
    auto peel = [&](const feature& c, const std::vector<feature>& side, bool by_source) {
        // The bounds are strict: with a radius of 0.5 around x = 10, a keypoint at 9.6 is inside
        // and one at 9.5 is not. A radius of 0 would not even remove the member itself.
        const double x1 = c.x + radius, y1 = c.y + radius;
        const double x2 = c.x - radius, y2 = c.y - radius;
        for (std::size_t i = 0; i < n; ++i) {
            if (!active[i]) continue;
            const feature& p = side[by_source ? candidates[i].source : candidates[i].target];
            if (x2 < p.x && p.x < x1 && y2 < p.y && p.y < y1) drop(i);
        }
    };

    // kept spans the groups of earlier passes too; start skips those, whose surroundings have
    // already been removed.
    for (std::size_t z = static_cast<std::size_t>(std::max(start, 0)); z < kept.size(); ++z) {
        const association& member = candidates[kept[z].second];
        peel(f1[member.source], f1, true);
        peel(f2[member.target], f2, false);
    }
}

}  // namespace

void remove_group_neighbourhood(double* A, int n_candidates, const std::vector<feature>& f1,
                                const std::vector<feature>& f2, const std::vector<association>& candidates,
                                const std::vector<std::pair<int, int>>& kept, int start, std::vector<bool>& active,
                                bool peel_off, double& radius) {
    const std::size_t n = static_cast<std::size_t>(std::max(n_candidates, 0));
    remove_around_group(n, f1, f2, candidates, kept, start, active, peel_off, radius, [&](std::size_t i) {
        // Row and column both go, so the candidate neither earns payoff nor gives any to others.
        double* row = A + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            row[j] = 0;
            A[j * n + i] = 0;
        }
        active[i] = false;
    });
}

// The index keeps pointers to f1 and f2, so both must outlive it and stay unchanged.
candidate_locator::candidate_locator(const std::vector<feature>& f1, const std::vector<feature>& f2,
                                     const std::vector<association>& candidates) {
    build(source_, f1, candidates, true);
    build(target_, f2, candidates, false);
}

void candidate_locator::build(side_index& side, const std::vector<feature>& points,
                              const std::vector<association>& candidates, bool by_source) {
    const std::size_t n = points.size();
    side.points = &points;
    // A keypoint at no finite position lies inside no square.
    side.by_x.clear();
    // Leaving out NaN positions also keeps the comparison in the sort a valid ordering.
    for (std::size_t k = 0; k < n; ++k)
        if (std::isfinite(points[k].x) && std::isfinite(points[k].y)) side.by_x.push_back(static_cast<int>(k));
    std::stable_sort(side.by_x.begin(), side.by_x.end(), [&](int a, int b) { return points[a].x < points[b].x; });
    side.xs.resize(side.by_x.size());
    for (std::size_t k = 0; k < side.by_x.size(); ++k) side.xs[k] = points[side.by_x[k]].x;
    // A counting sort by keypoint. Candidates on keypoints 2, 0, 2 of three give starts 0, 1, 1, 3
    // and the list 1, 0, 2; keypoint 1 gets an empty range.
    side.starts.assign(n + 1, 0);
    for (const association& a : candidates) ++side.starts[(by_source ? a.source : a.target) + 1];
    for (std::size_t k = 0; k < n; ++k) side.starts[k + 1] += side.starts[k];
    side.of.resize(candidates.size());
    // The next free slot of each keypoint, advanced on a copy so that starts keeps the range
    // boundaries.
    std::vector<std::size_t> fill(side.starts.begin(), side.starts.end() - 1);
    for (std::size_t i = 0; i < candidates.size(); ++i)
        side.of[fill[by_source ? candidates[i].source : candidates[i].target]++] = static_cast<int>(i);
}

template <typename Visit>
void candidate_locator::for_each_inside(bool by_source, const feature& c, double radius, Visit visit) const {
    const side_index& side = by_source ? source_ : target_;
    const double x1 = c.x + radius, y1 = c.y + radius;
    const double x2 = c.x - radius, y2 = c.y - radius;
    // The first keypoint with x above x2, then on while x stays below x1.
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(side.xs.begin(), side.xs.end(), x2, [](double v, float x) { return v < x; }) -
        side.xs.begin());
    // Since xs ascends, the first x at or beyond x1 ends the search; y has no order here and is
    // tested for each keypoint.
    for (; k < side.xs.size() && side.xs[k] < x1; ++k) {
        const int p = side.by_x[k];
        const feature& f = (*side.points)[p];
        if (!(y2 < f.y && f.y < y1)) continue;
        for (std::size_t e = side.starts[p]; e < side.starts[p + 1]; ++e) visit(static_cast<std::size_t>(side.of[e]));
    }
}

void remove_group_neighbourhood(ostrel::gt::sparse_payoffs& A, const candidate_locator& locator,
                                const std::vector<feature>& f1, const std::vector<feature>& f2,
                                const std::vector<association>& candidates,
                                const std::vector<std::pair<int, int>>& kept, int start, std::vector<bool>& active,
                                bool peel_off, double& radius) {
    if (!peel_off) radius = 0.5;
    auto drop = [&](std::size_t i) {
        // The locator knows nothing of active, and the squares of several members can overlap, so
        // the same candidate may be visited repeatedly.
        if (!active[i]) return;
        A.clear_strategy(static_cast<int>(i));
        active[i] = false;
    };
    for (std::size_t z = static_cast<std::size_t>(std::max(start, 0)); z < kept.size(); ++z) {
        const association& member = candidates[kept[z].second];
        locator.for_each_inside(true, f1[member.source], radius, drop);
        locator.for_each_inside(false, f2[member.target], radius, drop);
    }
}
