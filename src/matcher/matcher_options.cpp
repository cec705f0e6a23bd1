/*
 * Validates the matcher's settings, derives the step limit of a solve and builds the faster
 * preset. The check runs in a fixed order and returns at the first violation, so one call reports
 * one problem even if several settings are bad. Settings that matter only to a particular method,
 * filter or payoff storage are tested only when that choice is active.
 */
#include "matcher/matcher_options.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

template <typename T>
std::string refusal(const std::string& what, T value, const std::string& why) {
    std::ostringstream line;
    line << "[ERROR] " << what << " " << value << ": " << why;
    return line.str();
}

// isfinite is needed beside the comparison because positive infinity would pass v >= 0; NaN fails
// both.
bool finite_at_least_0(double v) { return std::isfinite(v) && v >= 0; }
bool finite_above_0(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

std::string matcher_options::check() const {
    if (max_n_groups <= 0) return "[ERROR] At least 1 match group must be specified";
    if (min_group_size <= 2) return "[ERROR] The minimum group size admitted is 3";
    if (neighbors <= 0) return "[ERROR] The minimum number of neighbors per feature is 1";

    const std::string at_least_0 = "must be a finite number, 0 or more";
    if (!finite_at_least_0(quality_thresh_affine)) return refusal("Quality threshold", quality_thresh_affine, at_least_0);
    if (!finite_at_least_0(payoff_lambda_affine)) return refusal("Payoff lambda", payoff_lambda_affine, at_least_0);
    // The projective settings are ignored under AGT, so bad values there do not block a run.
    if (method == CPGT) {
        if (!finite_at_least_0(quality_thresh_projective))
            return refusal("Group quality threshold", quality_thresh_projective, at_least_0);
        if (!finite_at_least_0(payoff_lambda_projective))
            return refusal("Group payoff lambda", payoff_lambda_projective, at_least_0);
    }
    if (!std::isfinite(avg_payoff_thresh))
        return refusal("Average payoff threshold", avg_payoff_thresh, "must be a finite number");
    if (dyn_max_iters <= 0) return refusal("Maximum dynamics iterations", dyn_max_iters, "must be at least 1");
    // The negation around the whole range matters: comparisons with NaN are false, so NaN is
    // refused here, whereas testing for dyn_toll < 0 || dyn_toll > 1 would let it through.
    if (!(dyn_toll >= 0 && dyn_toll <= 1))
        return refusal("Dynamics tolerance", dyn_toll, "must be a number from 0 to 1 (a tolerance exponent of 0 or more)");
    if (filter == StratifiedEpipolarFilter) {
        // Entries 0 and 4 are the diagonal focal lengths of the row-order 3 x 3 matrix. The
        // message shows the first bad one: with 800 and 0 it prints 0.
        if (!finite_above_0(K_calib[0]) || !finite_above_0(K_calib[4]))
            return refusal("Focal length", finite_above_0(K_calib[0]) ? K_calib[4] : K_calib[0],
                           "must be a finite number above 0");
        if (!std::isfinite(K_calib[2]) || !std::isfinite(K_calib[5]))
            return refusal("Principal point coordinate", std::isfinite(K_calib[2]) ? K_calib[5] : K_calib[2],
                           "must be a finite number");
        if (!(filter_confidence >= 0 && filter_confidence < 1))
            return refusal("Filter confidence", filter_confidence, "must be at least 0 and below 1");
        if (!finite_above_0(filter_max_epi_dist))
            return refusal("Epipolar distance threshold", filter_max_epi_dist, "must be a finite number above 0");
    }
    if (payoff_storage == sparse_payoffs && !(payoff_floor > 0 && payoff_floor < 1))
        return refusal("Payoff floor", payoff_floor, "must be above 0 and below 1");
    if (dyn_iters_per_candidate < 0)
        return refusal("Dynamics steps per candidate", dyn_iters_per_candidate, "must be 0 or more");
    return std::string();
}

int matcher_options::dynamics_step_limit(std::size_t n) const {
    if (dyn_iters_per_candidate <= 0) return dyn_max_iters;
    // Multiplied as doubles, since an int product could overflow. At 20 steps per candidate and a
    // dyn_max_iters of 5000, 100 candidates scale to 2000 and keep 5000, while 1000 candidates get
    // 20000.
    const double scaled = static_cast<double>(dyn_iters_per_candidate) * static_cast<double>(n);
    const double limit = std::max(static_cast<double>(dyn_max_iters), scaled);
    // Clamped before the cast, because converting a double beyond the int range is undefined
    // behaviour.
    return limit >= 2147483647.0 ? 2147483647 : static_cast<int>(limit);
}

// Works on its own copy, so the caller's options stay as they were and settings not assigned here
// pass through.
matcher_options product_matcher_options(matcher_options o) {
    o.byte_candidate_search = true;
    o.payoff_storage = matcher_options::sparse_payoffs;
    // A payoff against a population then moves by less than a thousandth,
    // far inside the margins of the average-payoff and quality thresholds;
    // it keeps about half the payoffs a millionth would.
    o.payoff_floor = 1e-3;
    // With the default dyn_max_iters of 5000, this raises the limit only above 250 candidates.
    o.dyn_iters_per_candidate = 20;
    o.filter_confidence = 0.99999;
    o.filter_refine = true;
    // The refit makes the stop rule's premise hold, that one all-inlier
    // sample yields the fit: the rule alone decides when to stop.
    o.filter_min_rounds = 0;
    o.polynomial_fivepoint = true;
    return o;
}
