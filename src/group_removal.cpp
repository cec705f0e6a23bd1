/*
 * Removes a found group and the candidates crowding it from the game, so that a later search of
 * the same payoffs cannot pick them again. Both overloads run one shared sweep over the members
 * and differ in the callback that blanks a candidate's payoffs, dense or sparse. The callback must
 * also clear active[i], since the sweep reads that flag to pass over candidates already gone.
 */
#include "group_removal.h"

#include <algorithm>
#include <cstddef>

namespace {

// The removal, with drop(i) taking candidate i out of the game.
template <typename Drop>
void remove_around_group(std::size_t n, const std::vector<feature>& f1, const std::vector<feature>& f2,
                         const std::vector<association>& candidates, const std::vector<std::pair<int, int>>& kept,
                         int start, std::vector<bool>& active, bool peel_off, double& radius, Drop drop) {
    if (!peel_off) radius = 0.5;
    auto peel = [&](const feature& c, const std::vector<feature>& side, bool by_source) {
        const double x1 = c.x + radius, y1 = c.y + radius;
        const double x2 = c.x - radius, y2 = c.y - radius;
        for (std::size_t i = 0; i < n; ++i) {
            if (!active[i]) continue;
            const feature& p = side[by_source ? candidates[i].source : candidates[i].target];
            // Both bounds are strict: around x = 10 with radius 0.5, a keypoint at 10.25 goes and
            // one at 10.5 stays. The member lies at the centre of its own square, so it goes as
            // well for a radius above 0.
            if (x2 < p.x && p.x < x1 && y2 < p.y && p.y < y1) drop(i);
        }
    };

    // A negative start counts as 0, and one past the end leaves nothing to do.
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
        // A is stored row by row with n as its stride, so n_candidates must be the full side of
        // the matrix, not a count of the candidates still active.
        double* row = A + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            row[j] = 0;
            A[j * n + i] = 0;
        }
        active[i] = false;
    });
}

void remove_group_neighbourhood(ostrel::gt::sparse_payoffs& A, const std::vector<feature>& f1,
                                const std::vector<feature>& f2, const std::vector<association>& candidates,
                                const std::vector<std::pair<int, int>>& kept, int start, std::vector<bool>& active,
                                bool peel_off, double& radius) {
    remove_around_group(static_cast<std::size_t>(std::max(A.size, 0)), f1, f2, candidates, kept, start, active,
                        peel_off, radius, [&](std::size_t i) {
                            A.clear_strategy(static_cast<int>(i));
                            active[i] = false;
                        });
}
