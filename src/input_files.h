// Reading the image list and the ".key" keypoint files.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "match_types.h"

// True if the file can be opened for reading.
bool file_exists(const std::string& fname);

// str up to, not including, its last "."; all of str when it has none.
std::string noext(const std::string& str);

// The key-file path of an image token listed in listname: the token joined to
// the list's directory, cut before the last "." of the joined path, plus ".key".
std::string key_file_path(const std::string& listname, const std::string& token);

// Reads the white-space-separated image names of the list and returns the key
// files that exist, in list order; each missing one gives a "[SKIP] Cannot find "
// line on err. The caller has checked that the list can be opened.
std::vector<std::string> read_image_list(const std::string& listname, std::ostream& err);

// Reads one key file into feats (replacing its content). On malformed input
// returns false, leaves feats empty and sets error to what is wrong, starting
// with the path.
bool read_key_file(const std::string& path, feature_set& feats, std::string& error);
