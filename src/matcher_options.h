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

    // The first setting that the matcher cannot work with, as one "[ERROR] ..."
    // line; "" when every setting is usable.
    std::string check() const;
};
