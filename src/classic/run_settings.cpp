/*
 * Turns the command-line arguments into settings and the settings into a configured matcher.
 * Checking goes through the same configure_matcher as a run, so the values tested are the ones a
 * run would use. The calibration is built in one place, which both the printed block and the
 * matcher read.
 */
#include "classic/run_settings.h"

#include <cmath>
#include <cstdlib>
#include <ostream>

#include "classic/pellanor.h"

// Reads argv[1] to argv[15] without a count, so the caller must first make sure they exist. Text
// that is not a number becomes 0.
run_settings parse_run_settings(char** argv) {
    run_settings s;
    s.list_path = argv[1];
    s.match_path = argv[2];
    s.max_n_groups = std::atoi(argv[3]);
    s.min_group_size = std::atoi(argv[4]);
    s.n_neighs = std::atoi(argv[5]);
    s.quality_thresh = std::atof(argv[6]);
    s.payoff_lambda = std::atof(argv[7]);
    s.avg_payoff_thresh = std::atof(argv[8]);
    s.max_dyn_iters = std::atoi(argv[9]);
    // Only leading digits count: "5" means a tolerance of 0.00001, while "1e-5" is read as 1 and
    // means 0.1.
    s.dyn_toll = std::atoi(argv[10]);
    // Any nonzero integer turns the filter on; a word such as "yes" converts to 0 and leaves it
    // off.
    s.filter_matches = std::atoi(argv[11]) != 0;
    s.f = std::atof(argv[12]);
    s.cx = std::atof(argv[13]);
    s.cy = std::atof(argv[14]);
    s.max_epi_dist = std::atof(argv[15]);
    return s;
}

// The matcher is a throwaway that never loads features. The two paths are not checked.
std::string check_run_settings(const run_settings& s) {
    pellanor matcher;
    configure_matcher(s, matcher);
    return matcher.options().check();
}

ostrel::matrix3x3<double> calibration_matrix(const run_settings& s) {
    ostrel::matrix3x3<double> K;
    if (s.filter_matches) {
        ostrel::set_identity(K, 1.0);
        K.r11 = s.f;
        // One focal length serves both axes: f 800, cx 320, cy 240 give the rows 800 0 320, 0 800
        // 240 and 0 0 1.
        K.r00 = K.r11;
        K.r02 = s.cx;
        K.r12 = s.cy;
    }
    return K;
}

void print_run_settings(std::ostream& out, const run_settings& s) {
    out << "\tmax_n_groups: " << s.max_n_groups << std::endl;
    out << "\tmin_group_size: " << s.min_group_size << std::endl;
    out << "\tn_neighs: " << s.n_neighs << std::endl;
    out << "\tquality_thresh: " << s.quality_thresh << std::endl;
    out << "\tpayoff_lambda: " << s.payoff_lambda << std::endl;
    out << "\tavg_payoff_thresh: " << s.avg_payoff_thresh << std::endl;
    out << "\tmax_dyn_iters: " << s.max_dyn_iters << std::endl;
    out << "\tdyn_toll: " << s.dyn_toll << std::endl;
    out << "\tepipolar filter: " << (s.filter_matches ? "yes" : "no") << std::endl;
    if (s.filter_matches) {
        const ostrel::matrix3x3<double> K = calibration_matrix(s);
        out << "\tf: " << K.r00 << ", cx: " << K.r02 << ", cy: " << K.r12 << std::endl;
        out << "\tmax_epi_dist: " << s.max_epi_dist << std::endl;
    }
    out << std::endl;
}

void configure_matcher(const run_settings& s, pellanor& matcher) {
    matcher.set_method(pellanor::AGT);
    // Without the filter, the matcher's own filter, calibration and epipolar distance stay as they
    // are, so a reused matcher keeps earlier ones.
    if (s.filter_matches) {
        const ostrel::matrix3x3<double> K = calibration_matrix(s);
        double K_ar[9];
        for (int k = 0; k < 9; ++k) K_ar[k] = K.data()[k];
        matcher.set_K_calib(K_ar);
        matcher.set_filter(pellanor::StratifiedEpipolarFilter);
        matcher.set_filter_max_epi_dist(s.max_epi_dist);
    }
    matcher.set_max_n_groups(s.max_n_groups);
    matcher.set_min_group_size(s.min_group_size);
    matcher.set_neighbors(s.n_neighs);
    matcher.set_quality_thresh_affine(s.quality_thresh);
    matcher.set_payoff_lambda_affine(s.payoff_lambda);
    matcher.set_avg_payoff_thresh(s.avg_payoff_thresh);
    matcher.set_dyn_max_iters(s.max_dyn_iters);
    // An exponent of 0 gives a tolerance of 1, and a negative one gives more than 1.
    matcher.set_dyn_toll(std::pow(10.0, -static_cast<double>(s.dyn_toll)));
}
