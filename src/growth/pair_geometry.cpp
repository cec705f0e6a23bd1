#include "growth/pair_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "ostrel/random_source.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// Streams of the pair seed, one per fit.
enum seed_stream : std::uint64_t { fundamental_stream = 1, homography_stream = 2, essential_stream = 3 };

double line_distance(double a, double b, double c, double x, double y) {
    const double norm = std::sqrt(a * a + b * b);
    if (!(norm > 0)) return infinity;
    return std::fabs(a * x + b * y + c) / norm;
}

cv::UsacParams usac_params(const growth_options& opt, double threshold, std::uint64_t seed) {
    cv::UsacParams p;
    p.confidence = opt.fit_confidence;
    p.maxIterations = opt.fit_max_iterations;
    p.threshold = threshold;
    // Only the seed decides the draws: no parallel sampling, whose result
    // would depend on the scheduling.
    p.isParallel = false;
    p.randomGeneratorState = static_cast<int>(seed & 0x7fffffffULL);
    p.sampler = cv::SAMPLING_UNIFORM;
    // As the USAC_MAGSAC and USAC_ACCURATE flags set them; the sizes of the
    // local optimisation stay at OpenCV's defaults.
    if (opt.robust_method == growth_options::magsac) {
        p.score = cv::SCORE_METHOD_MAGSAC;
        p.loMethod = cv::LOCAL_OPTIM_SIGMA;
    } else {
        p.score = cv::SCORE_METHOD_MSAC;
        p.loMethod = cv::LOCAL_OPTIM_GC;
        p.neighborsSearch = cv::NEIGH_GRID;
    }
    return p;
}

// The 3 x 3 result of a fit in row order; false when the fit gave none.
bool take_matrix(const cv::Mat& M, double* out) {
    if (M.rows != 3 || M.cols != 3 || M.type() != CV_64F) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[3 * r + c] = M.at<double>(r, c);
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(out[k])) return false;
    return true;
}

struct fit {
    bool ok = false;
    double M[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // pixel matrix (F or H)
    double E[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // essential fits only
    std::vector<bool> inliers;
    int n_inliers = 0;
    int n_selection = 0;  // inliers at the epipolar bound, for the model choice
};

// Inliers at the model's own bound, and at the epipolar bound: the models
// are compared at one threshold, as COLMAP does, which leans towards F when
// in doubt (F still holds for a planar scene; H only for one).
void count_inliers(fit& f, const std::vector<point_match>& matches, const growth_options& opt, bool homography) {
    f.inliers.assign(matches.size(), false);
    f.n_inliers = f.n_selection = 0;
    const double bound = homography ? opt.max_transfer_error : opt.max_epipolar_error;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const double r = homography ? transfer_error(f.M, matches[k]) : symmetric_epipolar_distance(f.M, matches[k]);
        if (r < bound) {
            f.inliers[k] = true;
            ++f.n_inliers;
        }
        if (r < opt.max_epipolar_error) ++f.n_selection;
    }
}

void split_points(const std::vector<point_match>& matches, std::vector<cv::Point2d>& a, std::vector<cv::Point2d>& b) {
    a.clear();
    b.clear();
    for (const point_match& m : matches) {
        a.emplace_back(m.x1, m.y1);
        b.emplace_back(m.x2, m.y2);
    }
}

fit fit_fundamental(const growth_options& opt, const std::vector<point_match>& matches, std::uint64_t seed) {
    fit f;
    if (matches.size() < 8) return f;
    std::vector<cv::Point2d> a, b;
    split_points(matches, a, b);
    cv::Mat mask;
    try {
        f.ok = take_matrix(cv::findFundamentalMat(a, b, mask, usac_params(opt, opt.max_epipolar_error, seed)), f.M);
    } catch (const cv::Exception&) {
        f.ok = false;  // a degenerate sample set: no model
    }
    if (f.ok) count_inliers(f, matches, opt, false);
    return f;
}

fit fit_homography(const growth_options& opt, const std::vector<point_match>& matches, std::uint64_t seed) {
    fit f;
    if (matches.size() < 4) return f;
    std::vector<cv::Point2d> a, b;
    split_points(matches, a, b);
    cv::Mat mask;
    try {
        f.ok = take_matrix(cv::findHomography(a, b, mask, usac_params(opt, opt.max_transfer_error, seed)), f.M);
    } catch (const cv::Exception&) {
        f.ok = false;
    }
    if (f.ok) count_inliers(f, matches, opt, true);
    return f;
}

// The project's own five-point sampling, on a stream of the pair seed. Only
// hypotheses with min_matches inliers are taken.
fit fit_essential(const growth_options& opt, const std::vector<point_match>& matches, const double* K1,
                  const double* K2, std::uint64_t seed, ostrel::message_sink& log) {
    fit f;
    const int n = static_cast<int>(matches.size());
    if (n < 5 || n < opt.min_matches) return f;
    std::vector<feature> fi, fj;
    for (const point_match& m : matches) {
        fi.emplace_back(static_cast<float>(m.x1), static_cast<float>(m.y1));
        fj.emplace_back(static_cast<float>(m.x2), static_cast<float>(m.y2));
    }
    double k1[9], k2[9];
    std::copy(K1, K1 + 9, k1);
    std::copy(K2, K2 + 9, k2);
    // ceil(n * ratio) = min_matches, so the loop starts at min_matches - 1.
    const double ratio = (opt.min_matches - 0.5) / n;
    std::vector<bool> outliers(matches.size(), false);
    ostrel::seeded_random_source rng(seed);
    sampling_stop stop;
    stop.confidence = opt.fit_confidence;
    // The fit of E has no local optimisation: its model is the best of its
    // samples, and more samples give a better one. So the confidence stop
    // only ends the rounds beyond those the fit always drew.
    stop.min_rounds = growth_options().essential_rounds;
    stop.stop = opt.interrupt;
    const int n_inliers = estimate_essential_nister_ransac(k1, k2, fi, fj, f.E, opt.max_epipolar_error,
                                                           opt.essential_rounds, outliers, ratio, rng, log, stop);
    if (n_inliers <= 0) return f;
    double k1_inv[9], k2_inv[9];
    matrix_invert(3, k1, k1_inv, log);
    matrix_invert(3, k2, k2_inv, log);
    fundamental_from_essential(k1_inv, k2_inv, f.E, f.M);
    f.ok = true;
    count_inliers(f, matches, opt, false);
    return f;
}

// With a calibration, H of a pure rotation is K2 R K1^-1 up to scale: the
// singular values of K2^-1 H K1 are then equal.
int homography_config(const growth_options& opt, const double* H, const double* K1, const double* K2) {
    if (!K1 || !K2) return two_view_model::planar_or_panoramic;
    const cv::Matx33d k1(K1), k2(K2), h(H);
    const cv::Matx33d m = k2.inv() * h * k1;
    cv::Matx31d w;
    cv::Matx33d u, vt;
    cv::SVD::compute(m, w, u, vt);
    if (!(w(0) > 0)) return two_view_model::planar_or_panoramic;
    return (w(0) - w(2)) / w(0) <= opt.max_rotation_spread ? two_view_model::panoramic : two_view_model::planar;
}

void adopt(pair_geometry& g, const fit& f, two_view_model::kind_t kind, int config) {
    g.model.kind = kind;
    g.model.colmap_config = config;
    g.model.n_inliers = f.n_inliers;
    std::copy(kind == two_view_model::essential ? f.E : f.M, (kind == two_view_model::essential ? f.E : f.M) + 9,
              g.model.matrix);
    std::copy(f.M, f.M + 9, g.pixel_matrix);
    g.inliers = f.inliers;
    g.failure.clear();
}

}  // namespace

double symmetric_epipolar_distance(const double* F, const point_match& m) {
    // Line of a in the second image, F a; line of b in the first, F^T b.
    const double l0 = F[0] * m.x1 + F[1] * m.y1 + F[2];
    const double l1 = F[3] * m.x1 + F[4] * m.y1 + F[5];
    const double l2 = F[6] * m.x1 + F[7] * m.y1 + F[8];
    const double r0 = F[0] * m.x2 + F[3] * m.y2 + F[6];
    const double r1 = F[1] * m.x2 + F[4] * m.y2 + F[7];
    const double r2 = F[2] * m.x2 + F[5] * m.y2 + F[8];
    return 0.5 * (line_distance(l0, l1, l2, m.x2, m.y2) + line_distance(r0, r1, r2, m.x1, m.y1));
}

double transfer_error(const double* H, const point_match& m) {
    const double w = H[6] * m.x1 + H[7] * m.y1 + H[8];
    if (w == 0) return infinity;
    const double x = (H[0] * m.x1 + H[1] * m.y1 + H[2]) / w;
    const double y = (H[3] * m.x1 + H[4] * m.y1 + H[5]) / w;
    const double e = std::hypot(x - m.x2, y - m.y2);
    return std::isnan(e) ? infinity : e;
}

bool pair_geometry::agrees(const growth_options& opt, const point_match& m) const {
    switch (model.kind) {
    case two_view_model::homography: return transfer_error(pixel_matrix, m) < opt.max_transfer_error;
    case two_view_model::fundamental:
    case two_view_model::essential: return symmetric_epipolar_distance(pixel_matrix, m) < opt.max_epipolar_error;
    default: return false;
    }
}

std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t stream) {
    // splitmix64 of the seed offset by the stream
    std::uint64_t z = seed + stream * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

pair_geometry fit_pair_geometry(const growth_options& opt, const std::vector<point_match>& matches, const double* K1,
                                const double* K2, std::uint64_t seed, ostrel::message_sink& log,
                                model_preference preference) {
    pair_geometry g;
    const bool calibrated = K1 && K2;
    const fit F = fit_fundamental(opt, matches, mix_seed(seed, fundamental_stream));
    const fit H = fit_homography(opt, matches, mix_seed(seed, homography_stream));
    const fit E = calibrated ? fit_essential(opt, matches, K1, K2, mix_seed(seed, essential_stream), log) : fit();
    g.n_fundamental = F.ok ? F.n_inliers : 0;
    g.n_homography = H.ok ? H.n_inliers : 0;
    g.n_essential = E.ok ? E.n_inliers : 0;

    const int min = opt.min_matches;
    const bool F_ok = F.ok && F.n_inliers >= min;
    const bool H_ok = H.ok && H.n_inliers >= min;
    const bool E_ok = E.ok && E.n_inliers >= min;
    // The general model first: E when it explains nearly all that F does,
    // else F. Its inliers are kept unless H has more (F holds for a plane
    // too, so that is rare); H sets the configuration when it explains
    // nearly as much (a plane or a pure rotation), as COLMAP labels a pair
    // while keeping the inliers of the model that has the most.
    const fit* general = nullptr;
    two_view_model::kind_t general_kind = two_view_model::none;
    int general_config = two_view_model::degenerate;
    if (E_ok && (!F_ok || E.n_selection > opt.max_e_f_inlier_ratio * F.n_selection)) {
        general = &E;
        general_kind = two_view_model::essential;
        general_config = two_view_model::calibrated;
    } else if (F_ok) {
        general = &F;
        general_kind = two_view_model::fundamental;
        general_config = two_view_model::uncalibrated;
    }
    // Without a calibration (or when E did not hold) a planar scene and a
    // pure rotation look alike.
    const int h_config = !H.ok                                            ? two_view_model::degenerate
                         : general_kind == two_view_model::fundamental ? two_view_model::planar_or_panoramic
                                                                           : homography_config(opt, H.M, K1, K2);
    const bool h_explains = H_ok && (!general || H.n_selection > opt.max_h_inlier_ratio * general->n_selection);
    const bool h_wins = h_explains && (!general || preference == model_preference::homography_when_it_explains ||
                                       H.n_inliers > general->n_inliers);
    if (h_wins) {
        adopt(g, H, two_view_model::homography, h_config);
    } else if (general) {
        adopt(g, *general, general_kind, h_explains ? h_config : general_config);
    } else {
        std::ostringstream why;
        why << "no two-view model explains " << min << " of the " << matches.size() << " group matches (F "
            << g.n_fundamental << ", H " << g.n_homography;
        if (calibrated) why << ", E " << g.n_essential;
        why << " inliers)";
        g.failure = why.str();
    }
    return g;
}
