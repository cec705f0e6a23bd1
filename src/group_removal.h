// Taking an extracted group out of the game. Private to the matcher's sources.
#pragma once

#include <utility>
#include <vector>

#include "match_types.h"
#include "ostrel/iidyn_sparse.h"
#include "pellanor_association.h"

// Zeroes the payoff rows and columns (n x n matrix A) of every active
// candidate whose keypoint, on either side, lies strictly inside the square
// of half-width `radius` around a keypoint of the members kept[start ...].
// Without peel_off the radius becomes 0.5 first, and stays so for the caller.
void remove_group_neighbourhood(double* A, int n, const std::vector<feature>& f1, const std::vector<feature>& f2,
                                const std::vector<association>& candidates,
                                const std::vector<std::pair<int, int>>& kept, int start, std::vector<bool>& active,
                                bool peel_off, double& radius);
// The same on a sparse payoff matrix.
void remove_group_neighbourhood(ostrel::gt::sparse_payoffs& A, const std::vector<feature>& f1,
                                const std::vector<feature>& f2, const std::vector<association>& candidates,
                                const std::vector<std::pair<int, int>>& kept, int start, std::vector<bool>& active,
                                bool peel_off, double& radius);
