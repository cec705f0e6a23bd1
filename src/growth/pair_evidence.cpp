#include "growth/pair_evidence.h"

#include <math.h>  // lgamma_r

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <vector>

namespace {

const double pi = 3.14159265358979323846;

struct extent {
    double x0 = 0, y0 = 0, w = 0, h = 0;
};

extent extent_of(const feature_set& s) {
    extent e;
    if (s.empty()) return e;
    double x0 = s[0].x, x1 = s[0].x, y0 = s[0].y, y1 = s[0].y;
    for (const feature& f : s) {
        x0 = std::min(x0, static_cast<double>(f.x));
        x1 = std::max(x1, static_cast<double>(f.x));
        y0 = std::min(y0, static_cast<double>(f.y));
        y1 = std::max(y1, static_cast<double>(f.y));
    }
    e.x0 = x0, e.y0 = y0, e.w = x1 - x0, e.h = y1 - y0;
    return e;
}

struct point {
    double x, y;
};

// The keypoints of the matches in one image (the first or the second).
std::vector<point> positions(const feature_set& s, const match_group& matches, bool first) {
    std::vector<point> out;
    out.reserve(matches.size());
    for (const feature_match_track& m : matches) {
        const feature& f = s[first ? m.first : m.second];
        out.push_back({f.x, f.y});
    }
    return out;
}

int cell_of(const extent& e, int grid, const point& p) {
    auto index = [grid](double v, double lo, double size) {
        if (!(size > 0)) return 0;
        const double c = std::floor((v - lo) / size * grid);
        return static_cast<int>(std::clamp(c, 0.0, grid - 1.0));
    };
    return index(p.y, e.y0, e.h) * grid + index(p.x, e.x0, e.w);
}

// How many cells of the grid over the extent hold a point.
int cells(const extent& e, int grid, const std::vector<point>& points) {
    std::vector<int> used;
    used.reserve(points.size());
    for (const point& p : points) used.push_back(cell_of(e, grid, p));
    std::sort(used.begin(), used.end());
    return static_cast<int>(std::unique(used.begin(), used.end()) - used.begin());
}

// Largest distance of the points from their principal line (px); 0 for
// fewer than two points.
double distance_from_line(const std::vector<point>& points) {
    const std::size_t n = points.size();
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (const point& p : points) mx += p.x, my += p.y;
    mx /= n, my /= n;
    double sxx = 0, sxy = 0, syy = 0;
    for (const point& p : points) {
        const double dx = p.x - mx, dy = p.y - my;
        sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
    }
    // The direction of the larger eigenvalue of the scatter matrix.
    const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
    const double nx = -std::sin(angle), ny = std::cos(angle);
    double worst = 0;
    for (const point& p : points) worst = std::max(worst, std::fabs((p.x - mx) * nx + (p.y - my) * ny));
    return worst;
}

// ln Gamma(x) by lgamma_r: std::lgamma writes the sign of Gamma(x) to the
// process-wide signgam, a data race among the threads that verify pairs.
double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

double log10_binomial(int n, int k) {
    return (log_gamma(n + 1.0) - log_gamma(k + 1.0) - log_gamma(n - k + 1.0)) / std::log(10.0);
}

// What the test asks of the model: its minimal sample, its solutions per
// sample, the error bound under which a match agrees with it, whether that
// bound is a disc about the point (H) or a band about its epipolar line, and
// its name.
struct model_sample {
    int size;
    int solutions;
    double bound;
    bool disc;
    const char* name;
};

model_sample sample_of(const growth_options& opt, two_view_model::kind_t kind) {
    switch (kind) {
    case two_view_model::essential: return {5, 10, opt.max_epipolar_error, false, "an essential matrix"};
    case two_view_model::homography: return {4, 1, opt.max_transfer_error, true, "a homography"};
    default: return {7, 3, opt.max_epipolar_error, false, "a fundamental matrix"};
    }
}

// The test in one image: its regions, and the inliers' distance from one line.
struct image_regions {
    double off_line = 0;  // px
    int n = 0, k = 0;     // cells holding a tested match, an inlier
    double log10_nfa = 0;
};

image_regions weigh_image(const growth_options& opt, const model_sample& model, const feature_set& set,
                          const match_group& tested, const match_group& inliers, bool first) {
    image_regions r;
    const extent e = extent_of(set);
    const int grid = opt.evidence_grid;
    const std::vector<point> kept = positions(set, inliers, first);
    r.off_line = distance_from_line(kept);
    r.k = cells(e, grid, kept);
    r.n = std::max(r.k, cells(e, grid, positions(set, tested, first)));
    const int s = model.size;
    if (r.k <= s) {
        r.log10_nfa = std::numeric_limits<double>::infinity();
        return r;
    }
    const double area = std::max(e.w * e.h, 1.0);
    // The share of the image a random match falls in to agree with the model.
    const double p =
        model.disc ? pi * model.bound * model.bound / area : 2 * model.bound * std::hypot(e.w, e.h) / area;
    r.log10_nfa = std::log10(static_cast<double>(model.solutions) * (r.n - s)) + log10_binomial(r.n, r.k) +
                  log10_binomial(r.k, s) + (r.k - s) * std::log10(std::min(p, 1.0));
    return r;
}

const char* image_name(int image) { return image == 0 ? "first" : "second"; }

}  // namespace

pair_evidence weigh_pair_evidence(const growth_options& opt, const feature_set& from, const feature_set& to,
                                  const match_group& tested, const match_group& inliers,
                                  two_view_model::kind_t kind) {
    pair_evidence result;
    const model_sample model = sample_of(opt, kind);
    image_regions images[2];
    for (int image = 0; image < 2; ++image) {
        const image_regions& r = images[image] =
            weigh_image(opt, model, image == 0 ? from : to, tested, inliers, image == 0);
        // Collinear within the model's own bound: the points fix no model.
        if (r.off_line <= model.bound) {
            std::ostringstream why;
            why << "inliers near one line: all " << inliers.size() << " within " << std::fixed
                << std::setprecision(1) << r.off_line << " px of it in the " << image_name(image) << " image";
            result.image = image;
            result.log10_nfa = std::numeric_limits<double>::infinity();
            result.refusal = why.str();
            return result;
        }
    }
    result.image = images[1].log10_nfa > images[0].log10_nfa ? 1 : 0;
    const image_regions& decisive = images[result.image];
    result.n_regions = decisive.n;
    result.k_regions = decisive.k;
    result.log10_nfa = decisive.log10_nfa;
    result.passed = result.log10_nfa < std::log10(opt.max_false_alarms);
    if (result.passed) return result;
    const int grid = opt.evidence_grid;
    std::ostringstream why;
    if (result.k_regions <= model.size) {
        why << "inliers in " << result.k_regions << (result.k_regions == 1 ? " region" : " regions") << " of the "
            << image_name(result.image) << " image (" << grid << " x " << grid << " grid), no more than the "
            << model.size << " " << model.name << " fits by construction";
    } else {
        const double nfa = std::pow(10.0, result.log10_nfa);
        std::ostringstream shown;
        if (nfa < 10)
            shown << std::fixed << std::setprecision(1) << nfa;
        else
            shown << std::setprecision(2) << nfa;
        why << "could arise by chance: inliers in " << result.k_regions << " of " << result.n_regions
            << " regions of the " << image_name(result.image) << " image, " << shown.str()
            << " false alarms expected (at most " << opt.max_false_alarms << ")";
    }
    result.refusal = why.str();
    return result;
}
