// The matcher object: its settings and the loops over every image pair of a
// collection, one pair after another. Each pair is matched by
// match_image_pair (pair_matcher.h); what the loop carries from pair to pair
// (the random sequence and the removal radius) it passes in explicitly.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <utility>
#include <vector>

#include <boost/shared_array.hpp>

#include "io/match_types.h"
#include "matcher/matcher_options.h"
#include "ostrel/message_sink.h"
#include "ostrel/random_source.h"
#include "ostrel/utilities.h"
#include "matcher/pair_matcher.h"

// A forward declaration is enough, since the class names the type only in references and in
// references to vectors of it.
struct association;

// Call load_feat_sets and the setters first, then match or match_grouped. The feature sets, a sink
// given to set_message_sink and the random source are borrowed: the object stores their addresses,
// and the caller must keep them alive while it is in use.
class pellanor {
public:
    typedef matcher_options::methods_t methods_t;
    typedef matcher_options::filters_t filters_t;
    // Repeated here so that callers can write pellanor::AGT without naming matcher_options, as
    // configure_matcher does.
    static constexpr methods_t AGT = matcher_options::AGT;
    static constexpr methods_t CPGT = matcher_options::CPGT;
    static constexpr filters_t NoFilter = matcher_options::NoFilter;
    static constexpr filters_t StratifiedEpipolarFilter = matcher_options::StratifiedEpipolarFilter;
    static constexpr std::size_t default_max_payoff_bytes = matcher_options::default_max_payoff_bytes;

    pellanor() = default;

    int load_feat_sets(std::vector<feature_set>* featsets);

    // Gives one match_group per image pair. Returns false only when fewer than two sets are
    // loaded; a run that finds no matches still returns true. progress may be null.
    bool match(std::vector<match_group>& all_matches, ostrel::progress* progress, bool peel_off);
    // Keeps the groups of a pair apart: the outer vector has one entry per pair, the inner one an
    // entry per group.
    bool match_grouped(std::vector<std::vector<match_group>>& all_matches, ostrel::progress* progress, bool peel_off);

    static void get_nearest_features(const feature& f1, const std::vector<feature>& f2, std::vector<int>& neighs,
                                     int neighbors);

    // A reference to the live settings, so later setter calls show through it.
    const matcher_options& options() const { return options_; }
    // Replaces all settings at once, calibration, method and filter included; call it before the
    // single setters, or it overwrites what they stored.
    void set_options(const matcher_options& options) { options_ = options; }

    // This and the setters below store the value without checking it. Range checks belong to
    // options().check(), which check_run_settings calls after configuring a matcher.
    void set_method(methods_t m) { options_.method = m; }
    void set_filter(filters_t f) { options_.filter = f; }
    void set_neighbors(int n) { options_.neighbors = n; }
    int get_neighbors() const { return options_.neighbors; }
    void set_quality_thresh_affine(double q) { options_.quality_thresh_affine = q; }
    double get_quality_thresh_affine() const { return options_.quality_thresh_affine; }
    void set_quality_thresh_projective(double q) { options_.quality_thresh_projective = q; }
    double get_quality_thresh_projective() const { return options_.quality_thresh_projective; }
    void set_payoff_lambda_affine(double a) { options_.payoff_lambda_affine = a; }
    double get_payoff_lambda_affine() const { return options_.payoff_lambda_affine; }
    void set_payoff_lambda_projective(double a) { options_.payoff_lambda_projective = a; }
    double get_payoff_lambda_projective() const { return options_.payoff_lambda_projective; }
    void set_max_n_groups(int n) { options_.max_n_groups = n; }
    int get_max_n_groups() const { return options_.max_n_groups; }
    void set_min_group_size(int n) { options_.min_group_size = n; }
    int get_min_group_size() const { return options_.min_group_size; }
    void set_avg_payoff_thresh(double t) { options_.avg_payoff_thresh = t; }
    double get_avg_payoff_thresh() const { return options_.avg_payoff_thresh; }
    // Takes the tolerance itself, not the exponent that run_settings holds; configure_matcher
    // converts, so an exponent of 5 arrives here as 0.00001.
    void set_dyn_toll(double v) { options_.dyn_toll = v; }
    double get_dyn_toll() const { return options_.dyn_toll; }
    void set_dyn_max_iters(int n) { options_.dyn_max_iters = n; }
    int get_dyn_max_iters() const { return options_.dyn_max_iters; }
    void set_K_calib(const double* K);
    // Points at the nine values in the settings, not at a copy, so a later set_K_calib changes
    // what the caller sees.
    const double* get_K_calib() const { return options_.K_calib; }
    void set_filter_max_epi_dist(double d) { options_.filter_max_epi_dist = d; }
    double get_filter_max_epi_dist() const { return options_.filter_max_epi_dist; }
    void set_max_payoff_bytes(std::size_t bytes) { options_.max_payoff_bytes = bytes; }
    std::size_t get_max_payoff_bytes() const { return options_.max_payoff_bytes; }

    // Where the matcher writes its lines; the default is the console.
    void set_message_sink(ostrel::message_sink& sink) { sink_ = &sink; }
    // Lines to `out` (standard output by default) and errors to `err`.
    void set_streams(std::ostream& out, std::ostream& err) {
        own_sink_ = std::make_shared<ostrel::stream_sink>(out, err);
        // Must follow the assignment above: a second call frees the sink made by the first, and
        // sink_ would otherwise still point to it.
        sink_ = own_sink_.get();
    }
    // Source of every random draw; the default is the process-wide std::rand().
    void set_random_source(ostrel::random_source& rng) { rng_ = &rng; }

private:
    // Opens the private stages and fields to pellanor_test_access.
    friend class pellanor_test_access;

    // Returns -1 when the two numbers do not name a pair of loaded images.
    int get_pair_index(int left, int right) const;
    // The image count, after the start of a pair loop; below 2 after the error
    // line the loop stops on.
    int begin_pair_loop(ostrel::progress* progress);
    // Built anew for each pair from the current settings. K1 belongs to img_from and K2 to img_to,
    // each nine values.
    pair_context context(int img_from, int img_to, const double* K1, const double* K2);

    std::size_t create_strategies(const feature_set& feats_from, const feature_set& feats_to,
                                  std::vector<association>& associations, double alpha, double beta) const;
    double get_compatibility(const association& a1, const association& a2, const std::vector<feature>& f1,
                             const std::vector<feature>& f2) const;

    void match_affine(const feature_set& feats_from, const feature_set& feats_to, int img_from, int img_to,
                      std::vector<match_group>& matches, int& n_total_matches, bool peel_off);
    // Passing compMat by value holds a share of the buffer, which keeps it alive for the whole
    // call.
    void deleteFeatureFromMatch(boost::shared_array<double> compMat, const std::vector<feature>& f1,
                                const std::vector<feature>& f2, const std::vector<association>& associations,
                                const std::vector<std::pair<int, int>>& final_strategies, int n_total_strategies,
                                int start, std::vector<bool>& active_strategies, bool peel_off);

    void match_cpgt(const feature_set& feats_from, const feature_set& feats_to, double* K1, double* K2, int img_from,
                    int img_to, std::vector<match_group>& matches, int& n_total_matches);

    // Returns the filter's inlier count and adds the matches it kept to sel_matches.
    int stratified_filter(int i, int j, const std::vector<match_group>& match_groups, match_group& sel_matches,
                          int ransac_rounds, double max_epiline_dist);

    // Can be const although callers write to the stream, because only the pointer is const here,
    // not the sink behind it.
    std::ostream& out() const { return sink_->out(); }
    std::ostream& err() const { return sink_->err(); }

    matcher_options options_;
    // Null until load_feat_sets succeeds. get_pair_index and begin_pair_loop treat null as zero
    // sets; other users need it set.
    std::vector<feature_set>* feat_sets = nullptr;
    // Set back to zero together with the features' track ids when a pair loop starts.
    int n_tracks = 0;
    // What the pair loop carries from one pair to the next.
    carried_state carried_;

    // Owns the sink made by set_streams and stays empty otherwise. Being shared, it would keep
    // that sink alive for a copied matcher too, whose sink_ holds the same address.
    std::shared_ptr<ostrel::message_sink> own_sink_;
    // Never null: it starts at the console and the setters store the address of a real object, so
    // out() and err() need no test.
    ostrel::message_sink* sink_ = &ostrel::console_sink();
    // Also never null, which lets context() dereference it directly.
    ostrel::random_source* rng_ = &ostrel::default_random_source();
};
