// Stratified epipolar filter: one calibrated epipolar geometry for all groups
// of a pair, fitted by five-point sampling that draws its five correspondences
// from different groups, and the matches consistent with it.
#include <vector>

#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"
#include "pellanor.h"

int pellanor::stratified_filter(int i, int j, const std::vector<match_group>& match_groups, match_group& sel_matches,
                                int ransac_rounds, double max_epiline_dist) const {
    out() << std::endl;

    const feature_set& set_i = (*feat_sets).at(i);
    const feature_set& set_j = (*feat_sets).at(j);
    const int ng = static_cast<int>(match_groups.size());

    std::vector<feature> feats_i, feats_j;
    for (const match_group& group : match_groups) {
        for (const feature_match_track& m : group) {
            feats_i.push_back(set_i.at(m.first));
            feats_j.push_back(set_j.at(m.second));
        }
    }
    const int n_matches = static_cast<int>(feats_i.size());

    out() << n_matches << " match hypotheses in " << ng << " groups" << std::endl;
    out() << "Filtering matches..." << std::endl;
    if (n_matches == 0) return 0;

    // Both images share the matcher's calibration.
    double K[9];
    for (int m = 0; m < 9; m++) K[m] = K_calib[m];
    double K1_inv[9];
    double K2_inv[9];
    matrix_invert(3, K, K1_inv);
    matrix_invert(3, K, K2_inv);
    const double fx = K[0], cx = K[2], fy = K[4], cy = K[5];

    std::vector<point3d> retin_i(n_matches), retin_j(n_matches);
    for (int k = 0; k < n_matches; k++) {
        retin_i[k] = point3d(feats_i[k].x, feats_i[k].y, 1.0);
        retin_j[k] = point3d(feats_j[k].x, feats_j[k].y, 1.0);
    }

    best_essential best(0, n_matches);

    // A group without matches has nothing to draw from, so it takes no part in
    // the group draw; with every group non-empty the draws are the plain ones.
    // n_matches > 0 guarantees at least one drawable group.
    std::vector<int> drawable;
    for (int g = 0; g < ng; g++)
        if (!match_groups[g].empty()) drawable.push_back(g);
    const int n_drawable = static_cast<int>(drawable.size());

    int gsel[5];
    std::vector<bool> taken(n_drawable);
    std::vector<point3d> q1(5), q2(5);
    std::vector<matrix3x3<double>> Es;
    Es.reserve(10);
    std::vector<bool> hyp_outliers(n_matches);

    for (int round = 0; round < ransac_rounds; round++) {
        if (n_drawable > 4) {
            taken.assign(n_drawable, false);
            for (int k = 0; k < 5;) {
                const int idx = rng().next() % n_drawable;
                if (taken[idx]) continue;
                taken[idx] = true;
                gsel[k++] = drawable[idx];
            }
        } else {
            for (int k = 0; k < 5; k++) gsel[k] = drawable[rng().next() % n_drawable];
        }

        for (int k = 0; k < 5; k++) {
            const match_group& grp = match_groups[gsel[k]];
            const feature_match_track& m = grp[rng().next() % grp.size()];
            const feature& f1 = set_i.at(m.first);
            const feature& f2 = set_j.at(m.second);
            q1[k] = point3d((f1.x - cx) / fx, (f1.y - cy) / fy, 1.0);
            q2[k] = point3d((f2.x - cx) / fx, (f2.y - cy) / fy, 1.0);
        }

        // A failed solve leaves Es empty; so does a sample without a real solution.
        Es.clear();
        if (estimate_essentials_nister(q1, q2, Es))
            best.consider(Es, K1_inv, K2_inv, retin_i, retin_j, max_epiline_dist, hyp_outliers);
    }

    if (best.n_inliers != 0) {
        for (int k = 0; k < n_matches; k++)
            if (!best.outliers[k]) sel_matches.push_back(feature_match_track(feats_i[k].index, feats_j[k].index));
    }
    out() << "done." << std::endl;
    return best.n_inliers;
}
