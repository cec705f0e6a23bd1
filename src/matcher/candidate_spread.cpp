#include "matcher/candidate_spread.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <tuple>

namespace {

// How many candidates a cell offers on average: enough for a cell's best
// ones to be told apart, few enough that every part of the image is seen.
constexpr double candidates_per_cell = 8.0;

// The rank key of each candidate: its source's ratio test for the nearest
// target, and 1 + its place among its source's candidates for the others.
std::vector<double> distinctiveness(const std::vector<association>& candidates, std::size_t n_from,
                                    const descriptor_neighbours& neighbours) {
    const bool ratios = neighbours.recorded() && neighbours.of_from.size() == n_from;
    std::vector<double> key(candidates.size());
    std::vector<int> seen(n_from, 0);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const association& a = candidates[k];
        const int place = seen[a.source]++;
        double ratio = 1.0;
        if (ratios && neighbours.of_from.first[a.source] == a.target) {
            const double d1 = neighbours.of_from.d_first[a.source], d2 = neighbours.of_from.d_second[a.source];
            // No second target: nothing to confuse it with. A second one as
            // near as the first (both at 0): as ambiguous as can be.
            ratio = !std::isfinite(d2) ? 0.0 : d2 > 0 ? std::sqrt(d1 / d2) : 1.0;
        }
        key[k] = place == 0 ? ratio : 1.0 + place;
    }
    return key;
}

}  // namespace

void keep_spread_candidates(std::vector<association>& candidates, const feature_set& from,
                            const descriptor_neighbours& neighbours, std::size_t budget) {
    const std::size_t n = candidates.size();
    if (n <= budget) return;
    const std::vector<double> key = distinctiveness(candidates, from.size(), neighbours);

    // Square cells over the sources' extent, about n / candidates_per_cell of them.
    float min_x = std::numeric_limits<float>::max(), min_y = min_x;
    float max_x = std::numeric_limits<float>::lowest(), max_y = max_x;
    for (const association& a : candidates) {
        const feature& f = from[a.source];
        if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
        min_x = std::min(min_x, f.x), max_x = std::max(max_x, f.x);
        min_y = std::min(min_y, f.y), max_y = std::max(max_y, f.y);
    }
    const double width = max_x > min_x ? double(max_x) - min_x : 1.0;
    const double height = max_y > min_y ? double(max_y) - min_y : 1.0;
    const double cells_wanted = std::max(1.0, static_cast<double>(n) / candidates_per_cell);
    const double side = std::sqrt(width * height / cells_wanted);
    const int columns = std::clamp(static_cast<int>(std::ceil(width / side)), 1, 4096);
    const int rows = std::clamp(static_cast<int>(std::ceil(height / side)), 1, 4096);
    auto cell_of = [&](const feature& f) -> std::int64_t {
        if (!std::isfinite(f.x) || !std::isfinite(f.y)) return 0;  // a keypoint off the image: the first cell
        const int c = std::clamp(static_cast<int>((f.x - min_x) / width * columns), 0, columns - 1);
        const int r = std::clamp(static_cast<int>((f.y - min_y) / height * rows), 0, rows - 1);
        return static_cast<std::int64_t>(r) * columns + c;
    };

    // Best first within each cell, then the place in the cell decides.
    std::vector<std::int64_t> cell(n);
    for (std::size_t k = 0; k < n; ++k) cell[k] = cell_of(from[candidates[k].source]);
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::tie(cell[a], key[a], a) < std::tie(cell[b], key[b], b);
    });
    std::vector<std::uint32_t> place(n);
    for (std::size_t p = 0; p < n; ++p)
        place[order[p]] = p > 0 && cell[order[p]] == cell[order[p - 1]] ? place[order[p - 1]] + 1 : 0;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::tie(place[a], key[a], a) < std::tie(place[b], key[b], b);
    });
    order.resize(budget);
    std::sort(order.begin(), order.end());
    std::vector<association> kept;
    kept.reserve(budget);
    for (std::uint32_t k : order) kept.push_back(candidates[k]);
    candidates.swap(kept);
}
