// Taking an extracted group out of the game. Private to the matcher's sources.
#pragma once

#include <utility>
#include <vector>

#include "io/match_types.h"
#include "ostrel/iidyn_sparse.h"
#include "matcher/pellanor_association.h"

// Zeroes the payoff rows and columns (n x n matrix A) of every active
// candidate whose keypoint, on either side, lies strictly inside the square
// of half-width `radius` around a keypoint of the members kept[start ...].
// Without peel_off the radius becomes 0.5 first, and stays so for the caller.
void remove_group_neighbourhood(double* A, int n, const std::vector<feature>& f1, const std::vector<feature>& f2,
                                const std::vector<association>& candidates,
                                const std::vector<std::pair<int, int>>& kept, int start, std::vector<bool>& active,
                                bool peel_off, double& radius);

// The candidates of a pair by the position of their keypoints, so that the
// candidates near a point are found without visiting all of them.
class candidate_locator {
public:
    candidate_locator(const std::vector<feature>& f1, const std::vector<feature>& f2,
                      const std::vector<association>& candidates);
    // Calls visit(i) for every candidate i whose keypoint on the side (source
    // or target) lies strictly inside the square of half-width radius around c.
    template <typename Visit>
    void for_each_inside(bool by_source, const feature& c, double radius, Visit visit) const;

private:
    struct side_index {
        const std::vector<feature>* points = nullptr;
        std::vector<int> by_x;                  // keypoints in ascending x
        std::vector<float> xs;                  // their x
        std::vector<std::size_t> starts;        // candidates of keypoint k: of[starts[k] .. starts[k + 1])
        std::vector<int> of;
    };
    static void build(side_index& side, const std::vector<feature>& points, const std::vector<association>& candidates,
                      bool by_source);
    side_index source_, target_;
};

// The same on a sparse payoff matrix, the candidates found by their positions.
void remove_group_neighbourhood(ostrel::gt::sparse_payoffs& A, const candidate_locator& locator,
                                const std::vector<feature>& f1, const std::vector<feature>& f2,
                                const std::vector<association>& candidates,
                                const std::vector<std::pair<int, int>>& kept, int start, std::vector<bool>& active,
                                bool peel_off, double& radius);
