// What a pellanor-match run says about each pair, read from its log (--log):
// whether it was tried, the verification's verdict, and how its matches
// split into group matches and grown ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// The order of the values is part of the report's page data.
enum class verdict_kind : std::uint8_t {
    not_tried = 0,   // no block in the match file, no lines in the log
    no_matches = 1,  // tried, no matches, no verification
    matched = 2,     // matches without a verification (--verify off, or no log)
    verified_f = 3,  // verified by a fundamental matrix
    verified_e = 4,  // by an essential matrix
    verified_h = 5,  // by a homography
    refused = 6,     // the verification found no model that explains the groups
    failed = 7,      // not matched: an [ERROR] line instead (the memory budget)
};
constexpr int verdict_kind_count = 8;

bool is_verified(verdict_kind k);

struct logged_pair {
    bool logged = false;       // the log has the pair's summary line
    std::size_t line = 0;      // of that line, for messages
    verdict_kind kind = verdict_kind::not_tried;
    std::uint64_t matches = 0;        // the summary's count: the pair's matches in the match file
    std::uint64_t group_matches = 0;  // verified: the group matches kept, first in the pair's block
    std::uint64_t grown = 0;          // verified: the grown matches after them
    // The verification's text, or the [ERROR] line of a failed pair; kept
    // for the pairs with matches and the failed ones.
    std::string verdict;
};

// Reads the log of a run over n_images images. Each pair's lines end with its
// summary "[i,j] N matches in G groups"; before it, "Pair verification:
// verified by <model>: K of N group matches agree[, G grown]" or
// "Pair verification: refused: <why>", and for a pair that was not matched an
// "[ERROR] " line. Every other line (the game's messages) is passed over.
// The summaries must name pairs of the list in increasing pair order, and a
// verdict must agree with its summary's count. On success `pairs` holds one
// entry per pair, in pair order; on failure it is empty and error is
// "<fname>:<line>: <what is wrong>" (or "<fname>: <why>" when it cannot be
// read at all).
bool read_run_log(const std::string& fname, int n_images, std::vector<logged_pair>& pairs, std::string& error);

// The same on a stream; fname only names it in messages.
bool read_run_log_stream(std::istream& in, const std::string& fname, int n_images, std::vector<logged_pair>& pairs,
                         std::string& error);
