#include "growth/guided_matching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "growth/keypoint_grid.h"
#include "growth/match_growth.h"

namespace {

// The two nearest allowed keypoints of one query.
struct nearest_two {
    int first = -1, second = -1;
    double d_first = std::numeric_limits<double>::infinity(), d_second = d_first;
    void see(int k, double d) {
        if (d < d_first || (d == d_first && k < first)) {
            second = first, d_second = d_first;
            first = k, d_first = d;
        } else if (d < d_second || (d == d_second && k < second)) {
            second = k, d_second = d;
        }
    }
};

// The model seen from one image of the pair: where a keypoint of the query
// image may find its match in the target image, and the exact test.
struct direction {
    bool homography;
    double M[9];      // F (line of a query point: M q) or H (its transfer: M q)
    double band;      // half-width of the band, or radius of the disc, to visit
    bool reversed;    // queries are the pair's second image
};

void transpose(const double* a, double* out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[3 * c + r] = a[3 * r + c];
}

bool invert(const double* m, double* out) {
    const double c00 = m[4] * m[8] - m[5] * m[7], c01 = m[5] * m[6] - m[3] * m[8], c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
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
    const double stretch = std::sqrt(0.5 * (s + t));
    return std::isfinite(stretch) ? 1.5 * radius * stretch + 1.0 : std::numeric_limits<double>::infinity();
}

}  // namespace

std::size_t guided_matching_bytes(std::size_t n_from, std::size_t n_to, std::size_t length) {
    const std::size_t n = n_from + n_to;
    return descriptor_table::memory_bound(n, length) + keypoint_grid::memory_bound(n_from) +
           keypoint_grid::memory_bound(n_to) + 2 * n * (sizeof(growth_candidate) + sizeof(bool)) +
           n * sizeof(feature_match_track);
}

match_group guided_matches(const growth_options& opt, const feature_set& from, const feature_set& to,
                           const std::vector<match_group>& kept_groups, const pair_geometry& geometry,
                           const descriptor_neighbours* neighbours) {
    match_group grown;
    if (!geometry.found() || from.empty() || to.empty()) return grown;
    const std::size_t length = from.front().descr.size();
    const descriptor_table from_table(from, length), to_table(to, length);
    if (!from_table.usable() || !to_table.usable()) return grown;
    const bool recorded = neighbours != nullptr && neighbours->fits(from.size(), to.size(), length);

    std::vector<bool> used_from = used_keypoints(kept_groups, from.size(), true);
    std::vector<bool> used_to = used_keypoints(kept_groups, to.size(), false);
    const group_vouching vouching(opt, kept_groups, from, to);
    if (!vouching.usable()) return grown;

    const bool homography = geometry.model.kind == two_view_model::homography;
    direction forward{homography, {}, 0, false}, backward{homography, {}, 0, true};
    std::copy(geometry.pixel_matrix, geometry.pixel_matrix + 9, forward.M);
    if (homography) {
        if (!invert(forward.M, backward.M)) return grown;
        forward.band = backward.band = opt.max_transfer_error;
    } else {
        transpose(forward.M, backward.M);
        // A mean of the two line distances below the bound puts either below twice it.
        forward.band = backward.band = 2 * opt.max_epipolar_error;
    }

    const double ratio2 = opt.guided_ratio * opt.guided_ratio;
    std::vector<growth_candidate> candidates;
    // Queries of one image against the unused keypoints of the other.
    auto search = [&](const direction& dir, const feature_set& queries, const feature_set& targets,
                      const std::vector<bool>& query_used, const std::vector<bool>& target_used,
                      const descriptor_table& query_table, const descriptor_table& target_table,
                      const nearest_two_table* global) {
        const keypoint_grid grid(targets);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            if (query_used[q]) continue;
            const double x = queries[q].x, y = queries[q].y;
            nearest_two best;
            auto consider = [&](int t) {
                if (target_used[t]) return;
                const feature& p = targets[t];
                const point_match m = dir.reversed ? point_match{p.x, p.y, x, y} : point_match{x, y, p.x, p.y};
                if (!geometry.agrees(opt, m)) return;
                best.see(t, query_table.distance(q, target_table, static_cast<std::size_t>(t)));
            };
            const double* M = dir.M;
            const double l0 = M[0] * x + M[1] * y + M[2], l1 = M[3] * x + M[4] * y + M[5],
                         l2 = M[6] * x + M[7] * y + M[8];
            if (dir.homography) {
                if (!(l2 != 0)) continue;
                const double radius = dir.reversed ? inverse_reach(dir.M, x, y, dir.band) : dir.band;
                if (!std::isfinite(radius)) continue;
                grid.visit_disc(l0 / l2, l1 / l2, radius, consider);
            } else {
                const double norm = std::hypot(l0, l1);
                if (!(norm > 0)) continue;
                grid.visit_band(l0 / norm, l1 / norm, l2 / norm, dir.band, consider);
            }
            if (best.first < 0) continue;
            double reference = best.d_second;
            if (best.second < 0) {
                // A lone allowed keypoint: the nearest other one anywhere.
                int g1 = -1, g2 = -1;
                double e1 = 0, e2 = 0;
                if (global) {
                    g1 = global->first[q], g2 = global->second[q];
                    e1 = global->d_first[q], e2 = global->d_second[q];
                } else {
                    target_table.nearest_two(queries[q], g1, e1, g2, e2);
                }
                reference = g1 == best.first ? (g2 >= 0 ? e2 : std::numeric_limits<double>::infinity()) : e1;
            }
            if (!(best.d_first < ratio2 * reference)) continue;
            const feature& p = dir.reversed ? targets[best.first] : queries[q];
            const feature& m = dir.reversed ? queries[q] : targets[best.first];
            if (!vouching.vouches(p, m, false)) continue;
            const int qi = static_cast<int>(q);
            candidates.push_back(dir.reversed ? growth_candidate{best.first, qi, best.d_first}
                                              : growth_candidate{qi, best.first, best.d_first});
        }
    };
    search(forward, from, to, used_from, used_to, from_table, to_table, recorded ? &neighbours->of_from : nullptr);
    search(backward, to, from, used_to, used_from, to_table, from_table, recorded ? &neighbours->of_to : nullptr);

    // A band proposal stands when both of its keypoints chose each other.
    std::sort(candidates.begin(), candidates.end(), [](const growth_candidate& a, const growth_candidate& b) {
        return std::tie(a.from, a.to) < std::tie(b.from, b.to);
    });
    std::vector<growth_candidate> proposals;
    for (std::size_t k = 0; k + 1 < candidates.size(); ++k)
        if (candidates[k].from == candidates[k + 1].from && candidates[k].to == candidates[k + 1].to)
            proposals.push_back(candidates[k++]);
    const std::vector<growth_candidate> near_groups =
        similarity_candidates(opt, from, to, kept_groups, geometry, neighbours);
    proposals.insert(proposals.end(), near_groups.begin(), near_groups.end());
    return take_one_to_one(proposals, used_from, used_to);
}
