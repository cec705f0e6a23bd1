#include "growth/pair_evidence.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>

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

int cell_of(const extent& e, int grid, double x, double y) {
    auto index = [grid](double v, double lo, double size) {
        if (!(size > 0)) return 0;
        const double c = std::floor((v - lo) / size * grid);
        return static_cast<int>(std::clamp(c, 0.0, grid - 1.0));
    };
    return index(y, e.y0, e.h) * grid + index(x, e.x0, e.w);
}

int cells(const feature_set& s, const extent& e, int grid, const match_group& matches, bool first) {
    std::set<int> used;
    for (const feature_match_track& m : matches) {
        const feature& f = s[first ? m.first : m.second];
        used.insert(cell_of(e, grid, f.x, f.y));
    }
    return static_cast<int>(used.size());
}

// Largest distance of the points from their principal line (px); 0 for
// fewer than two points.
double distance_from_line(const feature_set& s, const match_group& matches, bool first) {
    const std::size_t n = matches.size();
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (const feature_match_track& m : matches) {
        const feature& f = s[first ? m.first : m.second];
        mx += f.x, my += f.y;
    }
    mx /= n, my /= n;
    double sxx = 0, sxy = 0, syy = 0;
    for (const feature_match_track& m : matches) {
        const feature& f = s[first ? m.first : m.second];
        const double dx = f.x - mx, dy = f.y - my;
        sxx += dx * dx, sxy += dx * dy, syy += dy * dy;
    }
    // The direction of the larger eigenvalue of the scatter matrix.
    const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
    const double nx = -std::sin(angle), ny = std::cos(angle);
    double worst = 0;
    for (const feature_match_track& m : matches) {
        const feature& f = s[first ? m.first : m.second];
        worst = std::max(worst, std::fabs((f.x - mx) * nx + (f.y - my) * ny));
    }
    return worst;
}

double log10_binomial(int n, int k) {
    return (std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0)) / std::log(10.0);
}

const char* model_name(two_view_model::kind_t kind) {
    switch (kind) {
    case two_view_model::essential: return "an essential matrix";
    case two_view_model::homography: return "a homography";
    default: return "a fundamental matrix";
    }
}

const char* image_name(int image) { return image == 0 ? "first" : "second"; }

}  // namespace

pair_evidence weigh_pair_evidence(const growth_options& opt, const feature_set& from, const feature_set& to,
                                  const match_group& tested, const match_group& inliers,
                                  two_view_model::kind_t kind) {
    pair_evidence result;
    const int grid = opt.evidence_grid;
    int s = 7, solutions = 3;
    if (kind == two_view_model::essential) s = 5, solutions = 10;
    if (kind == two_view_model::homography) s = 4, solutions = 1;

    const feature_set* sets[2] = {&from, &to};
    bool decided = false;
    for (int image = 0; image < 2; ++image) {
        const feature_set& set = *sets[image];
        const extent e = extent_of(set);
        const bool first = image == 0;
        // Collinear within the model's own bound: the points fix no model.
        const double bound =
            kind == two_view_model::homography ? opt.max_transfer_error : opt.max_epipolar_error;
        const double off_line = distance_from_line(set, inliers, first);
        if (off_line <= bound) {
            std::ostringstream why;
            why << "inliers near one line: all " << inliers.size() << " within " << std::fixed
                << std::setprecision(1) << off_line << " px of it in the " << image_name(image) << " image";
            result.passed = false;
            result.image = image;
            result.log10_nfa = std::numeric_limits<double>::infinity();
            result.refusal = why.str();
            return result;
        }
        const int k = cells(set, e, grid, inliers, first);
        const int n = std::max(k, cells(set, e, grid, tested, first));
        double log10_nfa;
        if (k <= s) {
            log10_nfa = std::numeric_limits<double>::infinity();
        } else {
            const double area = std::max(e.w * e.h, 1.0);
            const double p = kind == two_view_model::homography
                                 ? pi * opt.max_transfer_error * opt.max_transfer_error / area
                                 : 2 * opt.max_epipolar_error * std::hypot(e.w, e.h) / area;
            log10_nfa = std::log10(static_cast<double>(solutions) * (n - s)) + log10_binomial(n, k) +
                        log10_binomial(k, s) + (k - s) * std::log10(std::min(p, 1.0));
        }
        if (!decided || log10_nfa > result.log10_nfa) {
            result.image = image;
            result.n_regions = n;
            result.k_regions = k;
            result.log10_nfa = log10_nfa;
            decided = true;
        }
    }
    result.passed = result.log10_nfa < std::log10(opt.max_false_alarms);
    if (result.passed) return result;
    std::ostringstream why;
    if (result.k_regions <= s) {
        why << "inliers in " << result.k_regions << (result.k_regions == 1 ? " region" : " regions") << " of the "
            << image_name(result.image) << " image (" << grid << " x " << grid << " grid), no more than the " << s
            << " " << model_name(kind) << " fits by construction";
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
