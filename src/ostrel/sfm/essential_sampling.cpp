// The essential-matrix sampling loop: five-point hypotheses from random
// samples, each scored by the epipolar inlier test, the best one kept.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <vector>

#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"

// Estimates an essential matrix from matched features by repeated sampling. Each round draws five
// distinct match indices, solves for candidate matrices on normalised points, and scores every
// candidate against all matches in pixel coordinates. The running best lives in a best_essential
// object, and its inlier count can shorten the loop through the confidence formula. The caller's
// outlier vector is scratch space during scoring and receives the winner's flags at the end. When
// k exceeds n, choose() reports an error and leaves arr unwritten.
void choose(int n, int k, int* arr, ostrel::random_source& rng, ostrel::message_sink& sink) {
    if (k > n) {
        sink.err() << "[ERROR] choose(): k > n" << std::endl;
        return;
    }
    for (int i = 0; i < k; i++) {
        for (;;) {
            const int idx = rng.next() % n;
            bool taken = false;
            for (int j = 0; j < i; j++) {
                if (arr[j] == idx) {
                    taken = true;
                    break;
                }
            }
            if (!taken) {
                arr[i] = idx;
                break;
            }
        }
    }
}

// Solves 1 - (1 - chance)^rounds >= confidence for rounds. The negated test also sends a NaN
// chance to infinity, and log1p keeps precision when chance is tiny.
double sampling_rounds_for_chance(double confidence, double chance) {
    if (chance >= 1.0) return 1.0;
    if (!(chance > 0.0)) return std::numeric_limits<double>::infinity();
    return std::ceil(std::log(1.0 - confidence) / std::log1p(-chance));
}

// A sample is useful only if all its members are inliers, hence the power. Confidence 0.99, share
// 0.5 and size 5 give chance 0.03125 and 146 rounds.
double sampling_rounds_needed(double confidence, double share, int sample_size) {
    return sampling_rounds_for_chance(confidence, std::pow(share, sample_size));
}

int estimate_essential_nister_ransac(double* K1, double* K2, const std::vector<feature>& feats_i,
                                     const std::vector<feature>& feats_j, double* E_out, double max_epiline_dist,
                                     int ransac_rounds, std::vector<bool>& outliers, double inlier_ratio,
                                     ostrel::random_source& rng, ostrel::message_sink& sink,
                                     const sampling_stop& stop) {
    // Reset ahead of the argument checks, so an early error return also reports "not stopped".
    if (stop.stopped) *stop.stopped = false;
    const int n_matches = static_cast<int>(feats_i.size());
    // Checked before the count is formed, so that no ratio (a NaN included)
    // reaches the conversion to int.
    if (!(inlier_ratio > 0 && inlier_ratio <= 1)) {
        sink.err() << "[ERROR] estimate_essential_nister_ransac(): Inlier ratio must be in (0,1]" << std::endl;
        return 0;
    }
    // Rounds up: 10 matches at ratio 0.25 need 3 inliers.
    const int min_inliers = static_cast<int>(std::ceil(n_matches * inlier_ratio));
    if (feats_j.size() != feats_i.size()) {
        sink.err() << "[ERROR] estimate_essential_nister_ransac(): feats_i and feats_j must have the same length"
                   << std::endl;
        return 0;
    }

    double K1_inv[9];
    double K2_inv[9];
    matrix_invert(3, K1, K1_inv, sink);
    matrix_invert(3, K2, K2_inv, sink);
    // Only focal lengths and centre enter the normalisation below, so it agrees with the inverse
    // matrices only for a K without skew.
    const double fx1 = K1[0], cx1 = K1[2], fy1 = K1[4], cy1 = K1[5];
    const double fx2 = K2[0], cx2 = K2[2], fy2 = K2[4], cy2 = K2[5];

    // The solver takes the norm_ points; scoring takes the retin_ points, because F already
    // contains both inverse calibrations.
    std::vector<point3d> retin_i(n_matches), retin_j(n_matches), norm_i(n_matches), norm_j(n_matches);
    for (int k = 0; k < n_matches; k++) {
        const feature& fi = feats_i[k];
        const feature& fj = feats_j[k];
        retin_i[k] = point3d(fi.x, fi.y, 1.0);
        retin_j[k] = point3d(fj.x, fj.y, 1.0);
        norm_i[k] = point3d((fi.x - cx1) / fx1, (fi.y - cy1) / fy1, 1.0);
        norm_j[k] = point3d((fj.x - cx2) / fx2, (fj.y - cy2) / fy2, 1.0);
    }

    if (outliers.size() < static_cast<size_t>(n_matches)) outliers.resize(n_matches);
    // Starting one below the minimum lets a hypothesis with exactly min_inliers pass the strict
    // comparison in consider().
    best_essential best(min_inliers - 1, n_matches);

    int indices[5];
    std::vector<point3d> q1(5), q2(5);
    std::vector<matrix3x3<double>> Es;
    const bool adaptive = stop.confidence > 0;
    // A double, since the estimate can be infinite; the cap at ransac_rounds applies regardless.
    double rounds_wanted = ransac_rounds;
    for (int round = 0; round < ransac_rounds && round < rounds_wanted; round++) {
        // Polled once per round; breaking rather than returning still delivers the best result so
        // far.
        if (stop.stop && stop.stop->load(std::memory_order_relaxed)) {
            if (stop.stopped) *stop.stopped = true;
            break;
        }
        if (n_matches < 5) {
            // No sample can be drawn; choose() says so once and no round can succeed.
            choose(n_matches, 5, indices, rng, sink);
            break;
        }
        choose(n_matches, 5, indices, rng, sink);
        for (int m = 0; m < 5; m++) {
            q1[m] = norm_i[indices[m]];
            q2[m] = norm_j[indices[m]];
        }
        // A failed solve leaves Es empty; so does a sample without a real solution.
        Es.clear();
        // A failed solve still uses up a round, so the loop stays bounded.
        if (!estimate_essentials_nister(q1, q2, Es, sink)) continue;
        const int before = best.n_inliers;
        best.consider(Es, K1_inv, K2_inv, retin_i, retin_j, max_epiline_dist, outliers);
        // A win on score alone leaves the count, and so the estimate, unchanged. The new total
        // includes rounds already run, and ransac_rounds overrides min_rounds if the two conflict.
        if (adaptive && best.found && best.n_inliers != before)
            rounds_wanted = std::min<double>(
                ransac_rounds,
                std::max<double>(stop.min_rounds,
                                 sampling_rounds_needed(stop.confidence,
                                                        static_cast<double>(best.n_inliers) / n_matches, 5)));
    }

    // Copied even without a winner, because the vector otherwise holds the flags of the last
    // hypothesis scored.
    outliers = best.outliers;
    if (!best.found) return 0;
    for (int m = 0; m < 9; m++) E_out[m] = best.E[m];
    return best.n_inliers;
}

// Keeps the best hypothesis across calls, so one object must serve the whole loop.
void best_essential::consider(const std::vector<matrix3x3<double>>& Es, double* K1_inv, double* K2_inv,
                              const std::vector<point3d>& retin_i, const std::vector<point3d>& retin_j, double thresh,
                              std::vector<bool>& flags) {
    for (const matrix3x3<double>& Em : Es) {
        double hyp_E[9];
        for (int m = 0; m < 9; m++) hyp_E[m] = Em.data()[m];
        double F[9];
        fundamental_from_essential(K1_inv, K2_inv, hyp_E, F);
        double hyp_score = 0.0;
        const int hyp_inliers = evaluate_fundamental(F, retin_i, retin_j, thresh, hyp_score, flags);
        // More inliers win; on a tie the lower score does, so 40 inliers at 2.1 replace 40 at 2.5.
        if (hyp_inliers > n_inliers || (hyp_inliers == n_inliers && hyp_score < score)) {
            n_inliers = hyp_inliers;
            score = hyp_score;
            // Must be copied now, as the next evaluation reuses flags.
            outliers = flags;
            for (int m = 0; m < 9; m++) E[m] = hyp_E[m];
            found = true;
        }
    }
}
