// Writing an output file whole or not at all.
#pragma once

#include <string>

// Writes content to a temporary file beside fname and renames it into place.
// Returns false (leaving nothing behind) when that fails.
bool write_file_atomically(const std::string& fname, const std::string& content);
