// The presets of pellanor-match: named starting points for the matching
// settings and the stages after group extraction. Options given on the
// command line override the preset's values wherever they stand.
#pragma once

#include <string>
#include <vector>

struct match_settings;

struct match_preset {
    const char* name;
    const char* summary;  // one line for --help
    void (*apply)(match_settings&);
};

// precise, balanced, dense, in that order.
const std::vector<match_preset>& match_presets();

// dense: on the real pairs of development it keeps 1.66 x the right matches
// of balanced at almost the same right share (0.970 against 0.975; on the
// planar pairs, where the score is strict, 0.972 against 0.977), and no
// cross-scene pair keeps a match with either.
extern const char* const default_preset_name;

// Sets what the preset decides; false when there is no preset of that name.
bool apply_preset(const std::string& name, match_settings& s);

// "precise, balanced or dense".
std::string preset_names_text();
