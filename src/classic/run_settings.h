// The fifteen positional arguments of a command-line run.
#pragma once

#include <iosfwd>
#include <string>

#include "ostrel/math3d.h"

class pellanor;

struct run_settings {
    std::string list_path;
    std::string match_path;
    int max_n_groups = 0;
    int min_group_size = 0;
    int n_neighs = 0;
    double quality_thresh = 0;
    double payoff_lambda = 0;
    double avg_payoff_thresh = 0;
    int max_dyn_iters = 0;
    int dyn_toll = 0;  // exponent: the dynamics' tolerance is 10^-dyn_toll
    bool filter_matches = false;
    double f = 0, cx = 0, cy = 0;
    double max_epi_dist = 0;
};

const int run_argument_count = 15;

// argv[1] ... argv[15], converted leniently (atoi / atof) as the usage text promises.
run_settings parse_run_settings(char** argv);

// The message of the first parameter check that fails, or "" when all pass.
std::string check_run_settings(const run_settings& s);

// [[f, 0, cx], [0, f, cy], [0, 0, 1]] when filtering, all zeros otherwise.
ostrel::matrix3x3<double> calibration_matrix(const run_settings& s);

// The settings block printed before matching.
void print_run_settings(std::ostream& out, const run_settings& s);

void configure_matcher(const run_settings& s, pellanor& matcher);
