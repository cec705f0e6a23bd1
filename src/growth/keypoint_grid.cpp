#include "growth/keypoint_grid.h"

#include <algorithm>
#include <limits>

namespace {

// Cells along either side at most: the grid stays small for any input, and
// a band crosses at most this many columns.
constexpr int max_cells_per_side = 1024;

}  // namespace

std::size_t keypoint_grid::memory_bound(std::size_t n) {
    // Cells: width x height / side^2 <= n, plus a partial column and row of
    // at most max_cells_per_side each; one start per cell and one more.
    return (n + 2 * static_cast<std::size_t>(max_cells_per_side) + 2) * sizeof(int) +
           n * (sizeof(int) + 2 * sizeof(float));
}

keypoint_grid::keypoint_grid(const feature_set& keypoints, double per_cell) {
    double max_x = std::numeric_limits<double>::lowest(), max_y = max_x;
    min_x_ = min_y_ = std::numeric_limits<double>::max();
    std::size_t n = 0;
    for (const feature& f : keypoints) {
        if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
        min_x_ = std::min(min_x_, double(f.x)), max_x = std::max(max_x, double(f.x));
        min_y_ = std::min(min_y_, double(f.y)), max_y = std::max(max_y, double(f.y));
        ++n;
    }
    if (n == 0) return;
    const double width = std::max(max_x - min_x_, 1.0), height = std::max(max_y - min_y_, 1.0);
    side_ = std::sqrt(width * height * std::max(per_cell, 1.0) / static_cast<double>(n));
    side_ = std::max({side_, width / max_cells_per_side, height / max_cells_per_side});
    columns_ = std::clamp(static_cast<int>(width / side_) + 1, 1, max_cells_per_side);
    rows_ = std::clamp(static_cast<int>(height / side_) + 1, 1, max_cells_per_side);

    auto cell_of = [&](const feature& f) {
        const int c = std::min(columns_ - 1, static_cast<int>((f.x - min_x_) / side_));
        const int r = std::min(rows_ - 1, static_cast<int>((f.y - min_y_) / side_));
        return r * columns_ + c;
    };
    starts_.assign(static_cast<std::size_t>(columns_) * rows_ + 1, 0);
    for (const feature& f : keypoints)
        if (std::isfinite(f.x) && std::isfinite(f.y)) ++starts_[cell_of(f) + 1];
    for (std::size_t k = 1; k < starts_.size(); ++k) starts_[k] += starts_[k - 1];
    members_.resize(n);
    xs_.resize(n);
    ys_.resize(n);
    std::vector<int> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t k = 0; k < keypoints.size(); ++k) {
        const feature& f = keypoints[k];
        if (!std::isfinite(f.x) || !std::isfinite(f.y)) continue;
        const int at = next[cell_of(f)]++;
        members_[at] = static_cast<int>(k);
        xs_[at] = f.x;
        ys_[at] = f.y;
    }
}
