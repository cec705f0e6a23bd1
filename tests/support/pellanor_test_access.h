// Reaches the matcher's private members from the tests.
#pragma once

#include <vector>

#include "classic/pellanor.h"
#include "matcher/pellanor_association.h"

// Forwards each call to the private member of the same name with the arguments unchanged and in
// the same order, so a test sees the matcher's own result. There is no state here: the matcher
// comes in by reference, and whatever a call changes in it stays for the next call on the same
// object.
class pellanor_test_access {
public:
    static int get_pair_index(pellanor& m, int left, int right) { return m.get_pair_index(left, right); }

    // The associations go through by reference, so what the matcher writes to the list lands in
    // the caller's own vector.
    static std::size_t create_strategies(pellanor& m, const feature_set& from, const feature_set& to,
                                         std::vector<association>& associations, double alpha, double beta) {
        return m.create_strategies(from, to, associations, alpha, beta);
    }

    static double get_compatibility(pellanor& m, const association& a1, const association& a2,
                                    const std::vector<feature>& f1, const std::vector<feature>& f2) {
        return m.get_compatibility(a1, a2, f1, f2);
    }

    // Both matches and n_total_matches are passed on by reference; the caller owns them and sets
    // their starting values.
    static void match_affine(pellanor& m, const feature_set& from, const feature_set& to, int img_from,
                             int img_to, std::vector<match_group>& matches, int& n_total_matches, bool peel_off) {
        m.match_affine(from, to, img_from, img_to, matches, n_total_matches, peel_off);
    }

    static void match_cpgt(pellanor& m, const feature_set& from, const feature_set& to, double* K1, double* K2,
                           int img_from, int img_to, std::vector<match_group>& matches, int& n_total_matches) {
        m.match_cpgt(from, to, K1, K2, img_from, img_to, matches, n_total_matches);
    }

    static int stratified_filter(pellanor& m, int i, int j, const std::vector<match_group>& groups,
                                 match_group& sel_matches, int ransac_rounds, double max_epiline_dist) {
        return m.stratified_filter(i, j, groups, sel_matches, ransac_rounds, max_epiline_dist);
    }

    // The shared_array is copied, not its elements: the matcher works on the caller's buffer, and
    // changes to compMat are visible to the test afterwards, as are those to active_strategies.
    static void deleteFeatureFromMatch(pellanor& m, boost::shared_array<double> compMat,
                                       const std::vector<feature>& f1, const std::vector<feature>& f2,
                                       const std::vector<association>& associations,
                                       const std::vector<std::pair<int, int>>& final_strategies,
                                       int n_total_strategies, int start, std::vector<bool>& active_strategies,
                                       bool peel_off) {
        m.deleteFeatureFromMatch(compMat, f1, f2, associations, final_strategies, n_total_strategies, start,
                                 active_strategies, peel_off);
    }

    // Reads the carried state through a const matcher, so looking at it between calls cannot
    // disturb a run.
    static double radius(const pellanor& m) { return m.carried_.removal_radius; }
    static int n_tracks(const pellanor& m) { return m.n_tracks; }
};
