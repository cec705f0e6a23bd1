/*
 * Checks the settings one after another and reports the first that fails, so several bad values
 * come to light one call at a time. The tests on floating-point settings are phrased so that NaN
 * fails them, either in a helper or by negating the accepted range.
 */
#include "growth/growth_options.h"

#include <cmath>
#include <sstream>

namespace {

template <typename T>
std::string refusal(const char* name, T value, const char* why) {
    // The stream prints six significant digits by default, so a ratio of 1.0000001 is refused but
    // shown as 1.
    std::ostringstream line;
    line << "[ERROR] " << name << " " << value << ": " << why;
    return line.str();
}

bool finite_above(double v, double lo) { return std::isfinite(v) && v > lo; }
bool ratio_in_0_1(double v) { return v > 0 && v <= 1; }  // false for NaN

}  // namespace

std::string growth_options::check() const {
    // After a cast the enum can hold a number that has no enumerator, hence this test and the
    // plain integer in the message.
    if (robust_method != magsac && robust_method != accurate)
        return refusal("Robust method", static_cast<int>(robust_method), "must be magsac or accurate");
    if (!finite_above(max_epipolar_error, 0))
        return refusal("Epipolar error bound", max_epipolar_error, "must be a finite number above 0");
    if (!finite_above(max_transfer_error, 0))
        return refusal("Transfer error bound", max_transfer_error, "must be a finite number above 0");
    // With NaN both comparisons are false and the negation refuses it; asking for <= 0 or >= 1
    // instead would let it through.
    if (!(fit_confidence > 0 && fit_confidence < 1))
        return refusal("Fit confidence", fit_confidence, "must lie strictly between 0 and 1");
    if (fit_max_iterations < 1) return refusal("Fit iterations", fit_max_iterations, "must be at least 1");
    if (essential_rounds < 1) return refusal("Essential-matrix rounds", essential_rounds, "must be at least 1");
    if (!ratio_in_0_1(max_h_inlier_ratio))
        return refusal("Homography inlier ratio", max_h_inlier_ratio, "must be in (0, 1]");
    if (!ratio_in_0_1(max_e_f_inlier_ratio))
        return refusal("Essential inlier ratio", max_e_f_inlier_ratio, "must be in (0, 1]");
    // Unlike the inlier ratios, this accepts 0 and excludes 1.
    if (!(max_rotation_spread >= 0 && max_rotation_spread < 1))
        return refusal("Rotation spread", max_rotation_spread, "must be in [0, 1)");
    if (min_matches < 8) return refusal("Minimum matches", min_matches, "must be at least 8 (a fundamental matrix needs 8)");
    if (evidence_grid < 1 || evidence_grid > 1000)
        return refusal("Evidence grid", evidence_grid, "must be from 1 to 1000 cells a side");
    if (!finite_above(max_false_alarms, 0))
        return refusal("False alarms", max_false_alarms, "must be a finite number above 0");
    if (!ratio_in_0_1(max_descriptor_ratio))
        return refusal("Descriptor ratio", max_descriptor_ratio, "must be in (0, 1]");
    if (!finite_above(similarity_radius, 0))
        return refusal("Similarity radius", similarity_radius, "must be a finite number above 0");
    if (!finite_above(max_scale_factor, 1))
        return refusal("Scale factor tolerance", max_scale_factor, "must be a finite number above 1");
    // The unit matters: 30, meant as degrees, is refused, while the same angle in radians, about
    // 0.5236, passes.
    if (!(max_orientation_diff > 0 && max_orientation_diff <= 3.14159265358979323846))
        return refusal("Orientation tolerance", max_orientation_diff, "must be in (0, pi] radians");
    if (similarity_groups < 1) return refusal("Similarity groups", similarity_groups, "must be at least 1");
    if (!ratio_in_0_1(guided_ratio)) return refusal("Guided ratio", guided_ratio, "must be in (0, 1]");
    if (!ratio_in_0_1(guided_refit_ratio))
        return refusal("Guided refit ratio", guided_refit_ratio, "must be in (0, 1]");
    // 0 is a valid choice here, while the iteration, round and group counts above need at least 1.
    if (guided_refits < 0) return refusal("Guided refits", guided_refits, "must be 0 or more");
    return std::string();
}
