// Writing an output file whole or not at all.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

// Lets write fill a temporary file beside fname, then renames it into place,
// so that a reader never sees half a file. Returns false, leaving nothing
// behind, when the file cannot be created or written.
bool write_file_atomically(const std::string& fname, const std::function<void(std::ostream&)>& write);

bool write_file_atomically(const std::string& fname, const std::string& content);
