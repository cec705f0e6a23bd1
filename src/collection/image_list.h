// The image list with the names as listed, numbered as the matcher numbers
// them: entries without a key file are dropped.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "io/input_files.h"

struct image_list {
    std::vector<list_entry> images;    // usable entries, in list order
    std::vector<std::string> skipped;  // names whose key file is missing
    // Why a skipped name names no image, for the pair file's messages.
    std::string skipped_why = "has no key file (the list's entry was skipped)";
};

// Reads the list; each missing key file gives the matcher's "[SKIP] Cannot
// find <path>" line on err. False, with error set, when the list cannot be read.
bool read_image_list_entries(const std::string& listname, image_list& list, std::ostream& err, std::string& error);
