// The command line of pellanor-match: every option by name, its default, its
// check, and the help text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "growth/growth_options.h"
#include "matcher/matcher_options.h"

extern const char* const match_tool_name;
extern const char* const match_tool_version;

struct match_settings {
    std::string list_path;  // empty when the images come from the COLMAP database
    std::string out_path;   // empty when the matches go to the COLMAP database

    // The preset the settings started from (see presets.h); its values are
    // those below, and every option given overrides them.
    std::string preset = "dense";

    // Matching, with the defaults of the demo run (the balanced and dense presets).
    int max_groups = 20;
    int min_group_size = 5;
    int neighbours = 5;
    double quality = 0.7;
    double payoff_lambda = 0.001;
    double min_average_payoff = 0.6;
    int max_iterations = 5000;
    int tolerance_exponent = 13;
    // Candidates the game of a pair plays at most (0: all of them).
    int max_game_candidates = 3000;
    // Bytes of payoffs the game of a pair holds at most.
    std::size_t max_game_memory = std::size_t(32) << 20;

    // Epipolar filter. Without --focal the calibration is derived per image.
    bool filter = false;
    bool calibration_given = false;
    double focal = 0, cx = 0, cy = 0;
    double max_epipolar_distance = 3.0;

    // After the groups: the pair's geometry fitted to them, the matches it
    // explains kept and a pair it cannot explain dropped; then, with grow,
    // matches for the keypoints left, vetted by the geometry and the groups.
    bool verify = true;
    bool grow = true;
    growth_options growth;

    // COLMAP database: the images and keypoints come from it when no LIST is
    // given, and the matches go into it.
    std::string colmap_database;
    bool overwrite = false;  // replace the matches it holds

    std::uint64_t seed = 1;
    int threads = 0;  // 0: every core the process may use

    std::string pairs_path;  // --pairs
    int sequential = 0;      // --sequential K; 0: not given
    // --retrieve K: each image with its K most similar by retrieval; 0: not given.
    int retrieve = 0;
    std::string vocabulary_path;  // read when it exists, else trained and written
    int vocabulary_branching = 10;
    int vocabulary_depth = 6;
    bool vocabulary_branching_given = false, vocabulary_depth_given = false;
    bool retrieval_l1 = false;   // --retrieval-score l1 (else cosine)
    bool retrieve_only = false;  // write the chosen pairs to OUT as a pair file, match nothing

    std::size_t max_memory = 0;  // 0: default share of the machine's memory
    std::string log_path;
    bool verbose = false;
};

enum class parse_outcome { run, help, version, error };

struct parse_result {
    parse_outcome outcome = parse_outcome::error;
    match_settings settings;
    std::string error;  // "<what>: <why>" when outcome is error
};

parse_result parse_match_command_line(const std::vector<std::string>& args);

void print_match_help(std::ostream& os);

// The matcher's settings for these options (the classic program's mapping;
// the calibration is per image and goes in through the pair context).
matcher_options to_matcher_options(const match_settings& s);

// Every setting that decides the matches, as "key=value" words in a fixed
// order, values written exactly (a resumed run must use the very same ones).
std::string settings_fingerprint(const match_settings& s);

// "512M", "4G", "1.5GiB", "1000000": bytes, with binary multiples. False when
// the text is not such a size or the size is 0 or does not fit.
bool parse_memory_size(const std::string& text, std::size_t& bytes);

// A size for messages: "1.5 GiB", "512 MiB", "800 bytes".
std::string format_memory_size(std::size_t bytes);
