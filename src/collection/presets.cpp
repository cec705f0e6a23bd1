#include "collection/presets.h"

#include "collection/match_options.h"
#include "matcher/matcher_options.h"

namespace {

// The matcher's own defaults: groups of at least 10 members that agree within
// a few pixels (lambda 0.01). Almost no wrong matches, and few matches.
void precise(match_settings& s) {
    const matcher_options m;
    s.max_groups = m.max_n_groups;
    s.min_group_size = m.min_group_size;
    s.neighbours = m.neighbors;
    s.quality = m.quality_thresh_affine;
    s.payoff_lambda = m.payoff_lambda_affine;
    s.min_average_payoff = m.avg_payoff_thresh;
    s.max_iterations = m.dyn_max_iters;
    s.tolerance_exponent = 13;  // m.dyn_toll is 1e-13
    s.verify = false;
    s.grow = false;
}

// The demo settings find more groups, some of them wrong or drifting off by
// a few pixels; the pair's geometry keeps the matches it explains and drops
// the pairs it cannot explain.
void balanced(match_settings& s) {
    const match_settings demo;
    s.max_groups = demo.max_groups;
    s.min_group_size = demo.min_group_size;
    s.neighbours = demo.neighbours;
    s.quality = demo.quality;
    s.payoff_lambda = demo.payoff_lambda;
    s.min_average_payoff = demo.min_average_payoff;
    s.max_iterations = demo.max_iterations;
    s.tolerance_exponent = demo.tolerance_exponent;
    s.verify = true;
    s.grow = false;
}

void dense(match_settings& s) {
    balanced(s);
    s.grow = true;
}

}  // namespace

const char* const default_preset_name = "dense";

const std::vector<match_preset>& match_presets() {
    static const std::vector<match_preset> presets = {
        {"precise", "groups only; min group size 10, payoff lambda 0.01", precise},
        {"balanced", "the demo settings; pairs verified by their geometry", balanced},
        {"dense", "balanced, and the groups grown along the geometry", dense},
    };
    return presets;
}

bool apply_preset(const std::string& name, match_settings& s) {
    for (const match_preset& p : match_presets())
        if (name == p.name) {
            p.apply(s);
            s.preset = p.name;
            return true;
        }
    return false;
}

std::string preset_names_text() {
    const std::vector<match_preset>& presets = match_presets();
    std::string text;
    for (std::size_t k = 0; k < presets.size(); ++k) {
        if (k) text += k + 1 == presets.size() ? " or " : ", ";
        text += presets[k].name;
    }
    return text;
}
