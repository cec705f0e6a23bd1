// Every setting of the matcher, with its defaults.
#pragma once

#include <cstddef>
#include <string>

struct matcher_options {
    enum methods_t { AGT = 0, CPGT = 1 };
    enum filters_t { NoFilter = 0, StratifiedEpipolarFilter = 1 };

    // Payoff matrices beyond this many bytes are refused (one error line per pair).
    static constexpr std::size_t default_max_payoff_bytes = std::size_t(2) << 30;
    static constexpr int filter_rounds = 50000;

    methods_t method = AGT;
    filters_t filter = NoFilter;
    int neighbors = 5;
    double quality_thresh_affine = 0.7;
    double quality_thresh_projective = 0.7;
    double payoff_lambda_affine = 0.01;
    double payoff_lambda_projective = 0.01;
    int max_n_groups = 20;
    int min_group_size = 10;
    double avg_payoff_thresh = 0.6;
    double dyn_toll = 1e-13;
    int dyn_max_iters = 5000;
    double K_calib[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double filter_max_epi_dist = 3.0;
    std::size_t max_payoff_bytes = default_max_payoff_bytes;

    // Ways of the collection tool that give the same matches faster, or
    // nearly the same where they say so. The defaults are the classic ones.

    // Descriptor distances on bytes, a few nearest targets kept per source
    // instead of the whole distance matrix: the same candidates.
    bool byte_candidate_search = false;
    // Sparse: payoffs below payoff_floor are left out of the game and the
    // dynamics step over the nonzeros only. Any payoff against a population
    // (a sum of payoffs weighted by shares summing to 1) then moves by less
    // than payoff_floor.
    enum payoff_storage_t { dense_payoffs = 0, sparse_payoffs = 1 };
    payoff_storage_t payoff_storage = dense_payoffs;
    double payoff_floor = 1e-6;
    // With k > 0 the step limit of a solve is max(dyn_max_iters, k x the
    // number of candidates): a solve needs about one step per candidate to
    // drive the losers out, so a fixed limit cuts large games off.
    int dyn_iters_per_candidate = 0;
    // Above 0 the filter stops sampling once a sample of five inliers of the
    // best hypothesis has been drawn with this probability (at most
    // filter_rounds rounds); 0 draws filter_rounds rounds.
    double filter_confidence = 0.0;
    // The adaptive stop comes after at least this many rounds: the rule only
    // asks for one all-inlier sample, and without filter_refine the best of
    // several is what refines the fit.
    int filter_min_rounds = 0;
    // The filter refits each new best hypothesis on its inliers (a local
    // optimisation of the symmetric epipolar error, again while that gains
    // inliers), so that the best hypothesis of a short run is as good a fit
    // as the best of a long one.
    bool filter_refine = false;
    // Above 0, a pair with more candidates plays its game on this many of
    // them, the most distinctive spread over the first image
    // (candidate_spread.h): the game gives the seeds of the pair's geometry,
    // and its memory and time then stay bounded whatever the keypoint count.
    std::size_t max_game_candidates = 0;
    // Above 0, the sparse game holds at most this many bytes of payoffs: a
    // game whose payoffs would need more plays on fewer candidates (7 in 10
    // at a time, spread likewise). Payoffs grow with the square of the
    // candidates near one another, which the candidate count alone does not
    // bound.
    std::size_t max_game_bytes = 0;
    // The filter's five-point solves by a root finder on the degree-10
    // polynomial instead of the eigenvectors of the action matrix.
    bool polynomial_fivepoint = false;

    // The first setting that the matcher cannot work with, as one "[ERROR] ..."
    // line; "" when every setting is usable.
    std::string check() const;

    // The step limit of a solve over n candidates.
    int dynamics_step_limit(std::size_t n) const;
};

// The options o with the collection tool's faster ways switched on: byte
// distances, sparse payoffs (floor 1e-3), a step limit of 20 per candidate,
// a filter that refits each new best hypothesis and stops at 0.99999
// confidence, and the polynomial five-point solver.
matcher_options product_matcher_options(matcher_options o);
