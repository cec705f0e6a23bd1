/*
 * Finds further matches between two keypoint sets under a known pair geometry. Construction
 * settles how descriptors are compared; match then searches from the first set to the second,
 * searches back from the keypoints chosen, and keeps pairs that picked each other and that a
 * nearby group vouches for. Candidates found near the groups join them before the final one-to-one
 * choice. Within a search a grid narrows the targets, the geometry decides which are allowed, and
 * a ratio test on descriptor distances accepts or drops the nearest. The reversed flag swaps the
 * roles of the two sets, while results stay in from, to order.
 */
#include "growth/guided_matching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "growth/match_growth.h"

namespace {

// The two nearest allowed keypoints of one query.
struct nearest_two {
    // -1 means that no keypoint has been seen for that place; its distance is then infinite.
    int first = -1, second = -1;
    double d_first = std::numeric_limits<double>::infinity(), d_second = d_first;
    // Equal distances go to the lower index, so the result does not depend on the order of visits:
    // 7 and then 3, both at distance 5, end as first 3, second 7. Each k may be shown once only,
    // as a repeat of the nearest would also fill second and spoil the ratio test.
    void see(int k, double d) {
        if (d < d_first || (d == d_first && k < first)) {
            second = first, d_second = d_first;
            first = k, d_first = d;
        } else if (d < d_second || (d == d_second && k < second)) {
            second = k, d_second = d;
        }
    }
};

// out must not be the same array as a, since entries are written before their mirror images are
// read.
void transpose(const double* a, double* out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[3 * c + r] = a[3 * r + c];
}

// Inverts a row-major 3 x 3 matrix as its adjugate over the determinant. On false, out is left
// unwritten.
bool invert(const double* m, double* out) {
    const double c00 = m[4] * m[8] - m[5] * m[7], c01 = m[5] * m[6] - m[3] * m[8], c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    // The negated comparison catches NaN as well as 0. A determinant that is tiny but not 0 still
    // passes.
    if (!(std::fabs(det) > 0) || !std::isfinite(det)) return false;
    out[0] = c00 / det, out[1] = (m[2] * m[7] - m[1] * m[8]) / det, out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = c01 / det, out[4] = (m[0] * m[8] - m[2] * m[6]) / det, out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = c02 / det, out[7] = (m[1] * m[6] - m[0] * m[7]) / det, out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    return true;
}

// The radius around H^-1 b in the first image that holds every a with
// |H a - b| < radius: radius times the largest stretch of H^-1's Jacobian at
// b, with room to spare for its change across the disc.
double inverse_reach(const double* Hinv, double x, double y, double radius) {
    // Applies H^-1 with its perspective division. Steps of one pixel in x and in y from b then
    // give the Jacobian's columns as plain differences.
    auto map = [&](double u, double v, double& mx, double& my) {
        const double w = Hinv[6] * u + Hinv[7] * v + Hinv[8];
        mx = (Hinv[0] * u + Hinv[1] * v + Hinv[2]) / w;
        my = (Hinv[3] * u + Hinv[4] * v + Hinv[5]) / w;
    };
    double x0, y0, x1, y1, x2, y2;
    map(x, y, x0, y0);
    map(x + 1, y, x1, y1);
    map(x, y + 1, x2, y2);
    const double a = x1 - x0, b = x2 - x0, c = y1 - y0, d = y2 - y0;
    // Largest singular value of [[a, b], [c, d]].
    const double s = a * a + b * b + c * c + d * d;
    const double t = std::sqrt(std::max(0.0, (a * a + b * b - c * c - d * d) * (a * a + b * b - c * c - d * d) +
                                                 4 * (a * c + b * d) * (a * c + b * d)));
    // For an H^-1 that doubles lengths, a = d = 2 and b = c = 0, so s = 8, t = 0 and the stretch
    // is 2; a radius of 3 then gives 1.5 * 3 * 2 + 1 = 10. If the division broke down, the
    // infinite result tells search to skip the query.
    const double stretch = std::sqrt(0.5 * (s + t));
    return std::isfinite(stretch) ? 1.5 * radius * stretch + 1.0 : std::numeric_limits<double>::infinity();
}

}  // namespace

guided_matcher::guided_matcher(const feature_set& from, const feature_set& to,
                               const descriptor_neighbours* neighbours, const pair_descriptor_bytes& bytes)
    : from_(from),
      to_(to),
      length_(bytes.given ? bytes.length : from.empty() ? 0 : from.front().descr.size()),
      from_grid_(from),
      to_grid_(to),
      neighbours_(neighbours != nullptr && neighbours->fits(from.size(), to.size(), length_) ? neighbours : nullptr),
      bytes_given_(bytes) {
    if (from.empty() || to.empty()) return;
    if (bytes.given) {
        // Lone proposals need the recorded neighbours: there is no scan of
        // sets without descriptors.
        if (length_ == 0 || length_ > 256 || !neighbours_) return;
        from_bytes_.pack(bytes.from, from.size(), length_);
        to_bytes_.pack(bytes.to, to.size(), length_);
        usable_ = bytes_ = true;
        return;
    }
    // The length was taken from the first keypoint of from, and distances need the same length on
    // both sides, so one odd descriptor leaves the matcher without usable_ being set.
    for (const feature_set* set : {&from, &to})
        for (const feature& f : *set)
            if (f.descr.size() != length_) return;
    usable_ = true;
    bytes_ = length_ <= 256 && from_bytes_.pack(from, length_) && to_bytes_.pack(to, length_);
    if (!bytes_) {
        // Both sides must be stored the same way to be compared. If from packs into bytes and to
        // does not, the rows already made are dropped and both sets go into tables.
        from_bytes_ = to_bytes_ = byte_rows();
        from_table_.emplace(from, length_);
        to_table_.emplace(to, length_);
    }
}

bool guided_matcher::usable() const { return usable_; }

std::size_t guided_matcher::memory_bound(std::size_t n_from, std::size_t n_to, std::size_t length) {
    const std::size_t n = n_from + n_to;
    // The larger of the two storages is counted, not their sum, because the constructor clears the
    // byte rows before it builds the tables.
    return std::max(byte_rows::memory_bound(n, length), descriptor_table::memory_bound(n, length)) +
           keypoint_grid::memory_bound(n_from) + keypoint_grid::memory_bound(n_to) +
           3 * n * (sizeof(growth_candidate) + sizeof(int) + sizeof(bool)) + n * sizeof(feature_match_track);
}

// q indexes the set being searched from and t the set being searched in, so with reversed q is a
// keypoint of to and t one of from.
double guided_matcher::distance(bool reversed, std::size_t q, std::size_t t) const {
    const byte_rows& qb = reversed ? to_bytes_ : from_bytes_;
    const byte_rows& tb = reversed ? from_bytes_ : to_bytes_;
    if (bytes_) return byte_row_distance(qb.row(q), tb.row(t), qb.stride);
    return reversed ? to_table_->distance(q, *from_table_, t) : from_table_->distance(q, *to_table_, t);
}

// Ignores both the geometry and which keypoints are used. Without recorded neighbours it scans the
// whole target set for each call, which is why search asks for it only when a query has a single
// allowed keypoint.
void guided_matcher::nearest_two_anywhere(bool reversed, std::size_t q, int& first, double& d_first, int& second,
                                          double& d_second) const {
    if (neighbours_) {
        const nearest_two_table& t = reversed ? neighbours_->of_to : neighbours_->of_from;
        first = t.first[q], second = t.second[q], d_first = t.d_first[q], d_second = t.d_second[q];
        return;
    }
    nearest_two best;
    const std::size_t n = reversed ? from_.size() : to_.size();
    for (std::size_t k = 0; k < n; ++k) best.see(static_cast<int>(k), distance(reversed, q, k));
    first = best.first, second = best.second, d_first = best.d_first, d_second = best.d_second;
}

// Appends at most one candidate for each query. Targets already used are left out altogether, so
// they neither win nor count as the second nearest in the ratio test. An H that cannot be inverted
// yields nothing in the reversed direction.
void guided_matcher::search(const growth_options& opt, const pair_geometry& geometry, bool reversed,
                            const std::vector<int>& query_list, const std::vector<bool>& target_used,
                            std::vector<growth_candidate>& out) const {
    const feature_set& queries = reversed ? to_ : from_;
    const keypoint_grid& grid = reversed ? from_grid_ : to_grid_;

    // Where a query point may find its match: M q is the line (F, or F^T
    // seen from the second image) or the transfer (H, or H^-1).
    const bool homography = geometry.model.kind == two_view_model::homography;
    double M[9];
    if (homography) {
        if (!reversed)
            std::copy(geometry.pixel_matrix, geometry.pixel_matrix + 9, M);
        else if (!invert(geometry.pixel_matrix, M))
            return;
    } else if (!reversed) {
        std::copy(geometry.pixel_matrix, geometry.pixel_matrix + 9, M);
    } else {
        transpose(geometry.pixel_matrix, M);
    }
    // A mean of the two line distances below the bound puts either below twice it.
    const double band = homography ? opt.max_transfer_error : 2 * opt.max_epipolar_error;
    // The ratio is squared to suit squared distances: 0.8 becomes 0.64, so a nearest at 60 passes
    // against a reference of 100 and one at 70 does not.
    const double ratio2 = opt.guided_ratio * opt.guided_ratio;
    const byte_rows& query_rows = reversed ? to_bytes_ : from_bytes_;
    const byte_rows& target_rows = reversed ? from_bytes_ : to_bytes_;
    std::vector<int> allowed;

    for (const int q : query_list) {
        const double x = queries[q].x, y = queries[q].y;
        // For a homography this is the transferred point in homogeneous form, still to be divided
        // by l2; otherwise it holds the coefficients of the epipolar line.
        const double l0 = M[0] * x + M[1] * y + M[2], l1 = M[3] * x + M[4] * y + M[5], l2 = M[6] * x + M[7] * y + M[8];
        // The allowed keypoints first, their rows fetched ahead; then their distances.
        allowed.clear();
        // The regions below are just a first cut, and agrees has the last word. It takes the first
        // image's point first, so the reversed search swaps the coordinates back.
        auto see = [&](int t, double tx, double ty) {
            if (!geometry.agrees(opt, reversed ? point_match{tx, ty, x, y} : point_match{x, y, tx, ty})) return;
            allowed.push_back(t);
            if (bytes_) __builtin_prefetch(target_rows.row(static_cast<std::size_t>(t)));
        };
        if (homography) {
            // A zero here sends the query to infinity, where no keypoint can be near it.
            if (!(l2 != 0)) continue;
            const double px = l0 / l2, py = l1 / l2;
            // The transfer error is measured in the second image. Searching there, the bound
            // itself is the radius; searching the first image, it has to be converted to that
            // image's pixels around the query's counterpart.
            const double radius = reversed ? inverse_reach(M, x, y, band) : band;
            if (!std::isfinite(radius)) continue;
            const double r2 = radius * radius;
            grid.visit_disc(px, py, radius, [&](int t, float tx, float ty) {
                const double dx = tx - px, dy = ty - py;
                if (!target_used[t] && dx * dx + dy * dy < r2) see(t, tx, ty);
            });
        } else {
            const double norm = std::hypot(l0, l1);
            // With l0 and l1 both 0 there is no line to follow, as for a query at the epipole.
            if (!(norm > 0)) continue;
            // Scaling c along with a and b makes |a x + b y + c| a distance in pixels, which can
            // be compared with band.
            const double a = l0 / norm, b = l1 / norm, c = l2 / norm;
            grid.visit_band(a, b, c, band, [&](int t, float tx, float ty) {
                if (!target_used[t] && std::fabs(a * tx + b * ty + c) < band) see(t, tx, ty);
            });
        }
        nearest_two best;
        if (bytes_) {
            const std::uint8_t* query_row = query_rows.row(static_cast<std::size_t>(q));
            for (const int t : allowed)
                best.see(t, byte_row_distance(query_row, target_rows.row(static_cast<std::size_t>(t)), query_rows.stride));
        } else {
            for (const int t : allowed)
                best.see(t, distance(reversed, static_cast<std::size_t>(q), static_cast<std::size_t>(t)));
        }
        if (best.first < 0) continue;
        double reference = best.d_second;
        if (best.second < 0) {
            // A lone allowed keypoint: the nearest other one anywhere.
            int g1 = -1, g2 = -1;
            double e1 = 0, e2 = 0;
            nearest_two_anywhere(reversed, static_cast<std::size_t>(q), g1, e1, g2, e2);
            // If the lone keypoint is also the nearest anywhere, the runner-up is the reference,
            // or infinity when there is none. Say it lies at 50: with a runner-up at 90 the bound
            // is 0.64 * 90 = 57.6 and it passes, but if another keypoint lies at 40 the bound is
            // 25.6 and it fails.
            reference = g1 == best.first ? (g2 >= 0 ? e2 : std::numeric_limits<double>::infinity()) : e1;
        }
        // Strict, so two allowed keypoints with descriptors identical to the query's, both at
        // distance 0, count as ambiguous and are dropped.
        if (!(best.d_first < ratio2 * reference)) continue;
        out.push_back(reversed ? growth_candidate{best.first, q, best.d_first}
                               : growth_candidate{q, best.first, best.d_first});
    }
}

match_group guided_matcher::match(const growth_options& opt, const std::vector<match_group>& kept_groups,
                                  const pair_geometry& geometry) const {
    if (!geometry.found() || !usable()) return match_group();
    std::vector<bool> used_from = used_keypoints(kept_groups, from_.size(), true);
    std::vector<bool> used_to = used_keypoints(kept_groups, to_.size(), false);
    const group_vouching vouching(opt, kept_groups, from_, to_);
    if (!vouching.usable()) return match_group();

    // A band proposal stands when both of its keypoints chose each other, so
    // the second image's keypoints need only look back when they were chosen;
    // and when a group near it vouches for its scale ratio and orientation
    // difference.
    std::vector<int> queries;
    for (std::size_t i = 0; i < from_.size(); ++i)
        if (!used_from[i]) queries.push_back(static_cast<int>(i));
    std::vector<growth_candidate> forward, backward;
    search(opt, geometry, false, queries, used_to, forward);
    queries.clear();
    for (const growth_candidate& c : forward) queries.push_back(c.to);
    // Several first-image keypoints may have chosen the same one, which needs to look back just
    // once.
    std::sort(queries.begin(), queries.end());
    queries.erase(std::unique(queries.begin(), queries.end()), queries.end());
    search(opt, geometry, true, queries, used_from, backward);
    // -1 equals no keypoint index, so a target whose look back found nothing, or failed its own
    // ratio test, confirms nobody. If 2 and 5 both chose 9 and 9 chose 5, only 5 to 9 stands.
    std::vector<int> chose(to_.size(), -1);
    for (const growth_candidate& c : backward) chose[c.to] = c.from;
    std::vector<growth_candidate> proposals;
    for (const growth_candidate& c : forward)
        if (chose[c.to] == c.from && vouching.vouches(from_[c.from], to_[c.to], false)) proposals.push_back(c);
    // These come from the groups' similarities and skip the mutual check above. They may claim
    // keypoints that a band proposal also claims, so the two lists are joined before
    // take_one_to_one settles them.
    const std::vector<growth_candidate> near_groups =
        similarity_candidates(opt, from_, to_, kept_groups, geometry, neighbours_, bytes_given_);
    proposals.insert(proposals.end(), near_groups.begin(), near_groups.end());
    return take_one_to_one(proposals, used_from, used_to);
}

match_group guided_matches(const growth_options& opt, const feature_set& from, const feature_set& to,
                           const std::vector<match_group>& kept_groups, const pair_geometry& geometry,
                           const descriptor_neighbours* neighbours, const pair_descriptor_bytes& bytes) {
    // Packing and grids are built for this one call and then discarded; to match the same sets
    // under several geometries, keep a guided_matcher and call match on it again.
    return guided_matcher(from, to, neighbours, bytes).match(opt, kept_groups, geometry);
}
