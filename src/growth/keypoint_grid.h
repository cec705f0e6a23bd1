// Keypoints of one image bucketed in square cells, for searches along an
// epipolar band or inside a disc that look at a few cells instead of the
// whole image.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "io/match_types.h"

class keypoint_grid {
public:
    // Cells of about `per_cell` keypoints each, over the keypoints' extent;
    // keypoints at non-finite positions are left out.
    explicit keypoint_grid(const feature_set& keypoints, double per_cell = 2.0);

    // Calls visit(k, x, y) for every keypoint k (at x, y) within `half_width` of the line
    // a x + b y + c = 0 (a^2 + b^2 = 1), and for some a little farther:
    // the caller tests each exactly.
    template <typename Visit>
    void visit_band(double a, double b, double c, double half_width, Visit&& visit) const;

    // The same for the disc of `radius` around (x, y).
    template <typename Visit>
    void visit_disc(double x, double y, double radius, Visit&& visit) const;

    // Bytes the grid holds.
    std::size_t memory_bytes() const {
        return starts_.size() * sizeof(int) + members_.size() * (sizeof(int) + 2 * sizeof(float));
    }

    // An upper bound of memory_bytes() for n keypoints, known before the grid is made.
    static std::size_t memory_bound(std::size_t n);

private:
    static constexpr double slack = 1e-6;

    // The cells from a cell coordinate on, or up to one, clamped to the grid
    // before the conversion (a band far wider than the image stays exact).
    static int first_cell(double at) { return at <= 0 ? 0 : static_cast<int>(at); }
    static int last_cell(double at, int count) { return at >= count - 1 ? count - 1 : static_cast<int>(at); }

    template <typename Visit>
    void visit_cells(int column, int row0, int row1, Visit& visit) const {
        for (int r = row0; r <= row1; ++r) {
            const int cell = r * columns_ + column;
            for (int k = starts_[cell]; k < starts_[cell + 1]; ++k) visit(members_[k], xs_[k], ys_[k]);
        }
    }
    template <typename Visit>
    void visit_cells_by_row(int row, int column0, int column1, Visit& visit) const {
        const int first = starts_[row * columns_ + column0], last = starts_[row * columns_ + column1 + 1];
        for (int k = first; k < last; ++k) visit(members_[k], xs_[k], ys_[k]);
    }

    double min_x_ = 0, min_y_ = 0, side_ = 1;
    int columns_ = 0, rows_ = 0;
    std::vector<int> starts_;   // per cell (row-major), its first member; one past the end last
    std::vector<int> members_;  // keypoint positions, cell by cell, ascending within a cell
    std::vector<float> xs_, ys_;  // their coordinates
};

template <typename Visit>
void keypoint_grid::visit_band(double a, double b, double c, double half_width, Visit&& visit) const {
    if (columns_ == 0 || !(half_width >= 0) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return;
    // A hair wider, so that a keypoint on the edge of the band is not lost
    // to the rounding of the cell arithmetic.
    const double w = half_width + slack * side_;
    if (std::fabs(b) >= std::fabs(a)) {
        // Closer to a row: y = -(a x + c) / b over each column of cells.
        const double reach = w / std::fabs(b);
        for (int col = 0; col < columns_; ++col) {
            const double x0 = min_x_ + col * side_, x1 = x0 + side_;
            const double y0 = -(a * x0 + c) / b, y1 = -(a * x1 + c) / b;
            const double lo = (std::fmin(y0, y1) - reach - min_y_) / side_;
            const double hi = (std::fmax(y0, y1) + reach - min_y_) / side_;
            if (!(hi >= 0) || !(lo < rows_)) continue;
            visit_cells(col, first_cell(lo), last_cell(hi, rows_), visit);
        }
    } else {
        // Closer to a column: x = -(b y + c) / a over each row of cells.
        const double reach = w / std::fabs(a);
        for (int row = 0; row < rows_; ++row) {
            const double y0 = min_y_ + row * side_, y1 = y0 + side_;
            const double x0 = -(b * y0 + c) / a, x1 = -(b * y1 + c) / a;
            const double lo = (std::fmin(x0, x1) - reach - min_x_) / side_;
            const double hi = (std::fmax(x0, x1) + reach - min_x_) / side_;
            if (!(hi >= 0) || !(lo < columns_)) continue;
            visit_cells_by_row(row, first_cell(lo), last_cell(hi, columns_), visit);
        }
    }
}

template <typename Visit>
void keypoint_grid::visit_disc(double x, double y, double radius, Visit&& visit) const {
    if (columns_ == 0 || !(radius >= 0) || !std::isfinite(x) || !std::isfinite(y)) return;
    const double r = radius + slack * side_;
    const double lo_x = (x - r - min_x_) / side_, hi_x = (x + r - min_x_) / side_;
    const double lo_y = (y - r - min_y_) / side_, hi_y = (y + r - min_y_) / side_;
    if (!(hi_x >= 0) || !(lo_x < columns_) || !(hi_y >= 0) || !(lo_y < rows_)) return;
    const int c0 = first_cell(lo_x), c1 = last_cell(hi_x, columns_);
    const int r0 = first_cell(lo_y), r1 = last_cell(hi_y, rows_);
    for (int r = r0; r <= r1; ++r) visit_cells_by_row(r, c0, c1, visit);
}
