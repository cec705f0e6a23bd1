// Writing an output file whole or not at all.
//
// The content goes to a temporary file beside the target, named
// ".pellanor-<8 hex digits>.tmp" after the target's file name; it is synced,
// renamed over the target and the folder is synced, so that a reader, a crash
// or a kill never leaves half a file under the target's name. The writer
// holds a lock on the temporary file, so a write that was killed leaves a
// temporary that the next write of the same target takes over and removes;
// two processes writing the same target take turns.
//
// The target must be absent or a regular file: a folder, a FIFO, a device or a
// symbolic link is refused and left as it is (a link is not followed either:
// name the file it points to).
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

// Lets write fill the temporary file, then renames it into place. On failure
// returns false, leaves the target as it was and no temporary behind, and
// sets why to the reason (the system's text where it gave one).
bool write_file_atomically(const std::string& fname, const std::function<void(std::ostream&)>& write,
                           std::string& why);

bool write_file_atomically(const std::string& fname, const std::string& content, std::string& why);

// The same, for callers that need no reason.
bool write_file_atomically(const std::string& fname, const std::function<void(std::ostream&)>& write);

bool write_file_atomically(const std::string& fname, const std::string& content);

// The temporary file that a write of fname uses (for tests and for users
// cleaning up by hand).
std::string temporary_file_for(const std::string& fname);
