// The matcher: keypoint correspondences for every pair of images, selected by
// game dynamics over candidate matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_array.hpp>

#include "ostrel/random_source.h"
#include "ostrel/sfm/sfm.h"
#include "ostrel/utilities.h"

// All keypoints of one image; element k has index k.
typedef std::vector<feature> feature_set;

// A match between keypoint `first` of the lower-numbered image of a pair and
// keypoint `second` of the higher-numbered one.
struct feature_match_track {
    // Both numbers are copied from feature::index and later used as positions in a feature set
    // through at(), so they hold only while element k of a set has index k.
    std::int32_t first = 0;
    std::int32_t second = 0;
    // Stays empty unless the three-argument constructor is used; the affine game and the
    // stratified filter both build matches without a track.
    boost::optional<std::int32_t> track_id;

    feature_match_track() = default;
    feature_match_track(int first_, int second_) : first(first_), second(second_) {}
    feature_match_track(int first_, int second_, int track) : first(first_), second(second_), track_id(track) {}
};

// Serves both as one group extracted by the affine game and as the flat selection that
// stratified_filter collects across groups.
typedef std::vector<feature_match_track> match_group;

// Wall-clock stopwatch on a monotonic clock, in seconds.
class HiresTimer {
public:
    HiresTimer() = default;
    void start();
    void stop();
    void reset();
    // The matcher reads this after start() without calling stop() first.
    double elapsed();

    // Counter value to double: low 32 bits unsigned plus high 32 bits signed times 2^32.
    static double LI1D(const std::int64_t* i);

private:
    static std::int64_t read_counter();
    static std::int64_t read_frequency();

    bool started = false;
    bool stopped = false;
    double elapsed_time = 0.0;
    std::int64_t frequency = 0;
    std::int64_t start_time = 0;
};

// A forward declaration is enough here because the header only passes associations by reference;
// code that reads their members needs pellanor_association.h.
struct association;

// Holds the settings, streams and random source of the games. match_cpgt builds on the groups of
// match_affine, while stratified_filter takes finished groups and looks their keypoints up in
// feat_sets. The matching methods are const, yet they draw random numbers, write to the streams
// and may change radius, so calls on one object must not overlap in time.
class pellanor {
public:
    enum methods_t { AGT = 0, CPGT = 1 };
    enum filters_t { NoFilter = 0, StratifiedEpipolarFilter = 1 };

    // Payoff matrices beyond this many bytes are refused (one error line per pair).
    static constexpr std::size_t default_max_payoff_bytes = std::size_t(2) << 30;

    pellanor();

    int load_feat_sets(std::vector<feature_set>* featsets);

    bool match(std::vector<match_group>& all_matches, ostrel::progress* progress, bool peel_off);
    bool match_grouped(std::vector<std::vector<match_group>>& all_matches, ostrel::progress* progress, bool peel_off);

    static void get_nearest_features(const feature& f1, const std::vector<feature>& f2, std::vector<int>& neighs,
                                     int neighbors);

    void set_method(methods_t m) { method = m; }
    void set_filter(filters_t f) { filter = f; }
    void set_neighbors(int n) { neighbors = n; }
    int get_neighbors() const { return neighbors; }
    // Fraction of the largest population share that a candidate has to exceed to join its group.
    void set_quality_thresh_affine(double q) { quality_thresh_affine = q; }
    double get_quality_thresh_affine() const { return quality_thresh_affine; }
    // Same idea for whole groups in match_cpgt, except that a share equal to the cut is enough
    // there.
    void set_quality_thresh_projective(double q) { quality_thresh_projective = q; }
    double get_quality_thresh_projective() const { return quality_thresh_projective; }
    // Decay rate in exp(-lambda * e), so a larger value punishes disagreement harder: with lambda
    // 0.1 and e = 10 the payoff is exp(-1), about 0.37.
    void set_payoff_lambda_affine(double a) { payoff_lambda_affine = a; }
    double get_payoff_lambda_affine() const { return payoff_lambda_affine; }
    void set_payoff_lambda_projective(double a) { payoff_lambda_projective = a; }
    double get_payoff_lambda_projective() const { return payoff_lambda_projective; }
    // Bounds the extraction rounds, not the groups returned: a round whose group turns out too
    // small still uses one up.
    void set_max_n_groups(int n) { max_n_groups = n; }
    int get_max_n_groups() const { return max_n_groups; }
    void set_min_group_size(int n) { min_group_size = n; }
    int get_min_group_size() const { return min_group_size; }
    // Read by both games: match_affine stops extracting groups below it, and match_cpgt then keeps
    // no group at all.
    void set_avg_payoff_thresh(double t) { avg_payoff_thresh = t; }
    double get_avg_payoff_thresh() const { return avg_payoff_thresh; }
    void set_dyn_toll(double v) { dyn_toll = v; }
    double get_dyn_toll() const { return dyn_toll; }
    void set_dyn_max_iters(int n) { dyn_max_iters = n; }
    int get_dyn_max_iters() const { return dyn_max_iters; }
    void set_K_calib(const double* K);
    const double* get_K_calib() const { return K_calib; }
    void set_filter_max_epi_dist(double d) { filter_max_epi_dist = d; }
    double get_filter_max_epi_dist() const { return filter_max_epi_dist; }

    // Where the matcher writes its lines (standard output) and its errors (standard error).
    void set_streams(std::ostream& out, std::ostream& err) {
        // Only the addresses are kept, so both streams must outlive the matcher's use of them.
        out_ = &out;
        err_ = &err;
    }
    // Source of every random draw; the default is the process-wide std::rand().
    void set_random_source(ostrel::random_source& rng) { rng_ = &rng; }
    // Applied separately to the descriptor distance matrix and to the payoff matrix. The default
    // of 2147483648 bytes admits 16384 candidates, since 16384 * 16384 * 8 is exactly that number,
    // but not 16385.
    void set_max_payoff_bytes(std::size_t bytes) { max_payoff_bytes = bytes; }
    std::size_t get_max_payoff_bytes() const { return max_payoff_bytes; }

private:
    friend class pellanor_test_access;

    int get_pair_index(int left, int right) const;

    // match_affine takes the returned count as the side of the payoff matrix and as the index
    // range of associations, so it must equal the number of elements in that vector.
    std::size_t create_strategies(const feature_set& feats_from, const feature_set& feats_to,
                                  std::vector<association>& associations, double alpha, double beta) const;
    double get_compatibility(const association& a1, const association& a2, const std::vector<feature>& f1,
                             const std::vector<feature>& f2) const;

    void match_affine(const feature_set& feats_from, const feature_set& feats_to, int img_from, int img_to,
                      std::vector<match_group>& matches, int& n_total_matches, bool peel_off) const;
    // The array is passed by value but shares its buffer with the caller, so the zeros written
    // here change the payoff matrix of the running extraction.
    void deleteFeatureFromMatch(boost::shared_array<double> compMat, const std::vector<feature>& f1,
                                const std::vector<feature>& f2, const std::vector<association>& associations,
                                const std::vector<std::pair<int, int>>& final_strategies, int n_total_strategies,
                                int start, std::vector<bool>& active_strategies, bool peel_off) const;

    void match_cpgt(const feature_set& feats_from, const feature_set& feats_to, double* K1, double* K2, int img_from,
                    int img_to, std::vector<match_group>& matches, int& n_total_matches) const;

    // Returns the inlier count of the best geometry and appends its matches to sel_matches without
    // clearing it; a result of 0 leaves sel_matches untouched.
    int stratified_filter(int i, int j, const std::vector<match_group>& match_groups, match_group& sel_matches,
                          int ransac_rounds, double max_epiline_dist) const;

    std::ostream& out() const { return *out_; }
    std::ostream& err() const { return *err_; }
    // Hands out a mutable generator from a const method, which lets the const matching methods
    // advance its state.
    ostrel::random_source& rng() const { return *rng_; }

    // stratified_filter dereferences this directly, so it must point at live feature sets whenever
    // the filter runs.
    std::vector<feature_set>* feat_sets;
    int n_tracks;
    int neighbors;
    double quality_thresh_affine;
    double quality_thresh_projective;
    double payoff_lambda_affine;
    double payoff_lambda_projective;
    int max_n_groups;
    int min_group_size;
    double avg_payoff_thresh;
    double dyn_toll;
    int dyn_max_iters;
    // Half-width of the removal square; a removal without peel-off sets it to 0.5 for good.
    mutable double radius;
    methods_t method;
    filters_t filter;
    // Row-major 3 x 3 matrix: the filter reads fx from element 0, cx from 2, fy from 4 and cy from
    // 5.
    double K_calib[9];
    double filter_max_epi_dist;

    std::ostream* out_ = &std::cout;
    std::ostream* err_ = &std::cerr;
    ostrel::random_source* rng_ = &ostrel::default_random_source();
    std::size_t max_payoff_bytes = default_max_payoff_bytes;
};
