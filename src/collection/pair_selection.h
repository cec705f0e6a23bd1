// Which image pairs a run matches: all of them, those of a pair file, or
// each image with the next K (and the pair file that --retrieve-only writes). Always (i, j), i < j, in increasing order
// without repeats: the order of the match file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/image_list.h"
#include "io/match_types.h"

// Every pair of n images.
std::vector<image_pair> all_pairs(int n);

// Image i with images i + 1 ... i + k.
std::vector<image_pair> sequential_pairs(int n, int k);

// The pairs named in a pair file: one "name_i name_j" per line, names as the
// list gives them, in either order; blank lines and lines starting with "#"
// are skipped, repeats collapse. False, with error "<file>:<line>: <what>",
// for a malformed line, a name that is not a usable image of the list (or is
// listed twice, so that it names no single image), or a pair of an image
// with itself.
bool read_pair_file(const std::string& path, const image_list& list, std::vector<image_pair>& pairs,
                    std::string& error);

// The pairs as a pair file that read_pair_file takes back: "name_i name_j"
// per line, written whole or not at all. False with error "<file>: <why>",
// also for a name that a pair file cannot hold (blanks, a leading #).
bool write_pair_file(const std::string& path, const image_list& list, const std::vector<image_pair>& pairs,
                     std::string& error);

// The union of two pair lists, each increasing without repeats.
std::vector<image_pair> pair_union(const std::vector<image_pair>& a, const std::vector<image_pair>& b);

// A 64-bit hash of the pair list, for the journal.
std::uint64_t pair_list_hash(const std::vector<image_pair>& pairs);
