// Reading the image list and the ".key" keypoint files.
//
// Every reader checks what it reads: a failure sets error to one line
// "<file>: <what is wrong>" (the caller prefixes "[ERROR] "), and memory grows
// with what a file holds, never with what its header claims.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "io/match_types.h"

// Longest descriptor a key file may declare (SIFT has 128 values).
constexpr long max_descriptor_length = 4096;

// Longest image name a list may hold, in bytes (a path, PATH_MAX on Linux).
constexpr std::size_t max_list_name_length = 4096;

// True if the file can be opened for reading.
bool file_exists(const std::string& fname);

// str up to, not including, its last "."; all of str when it has none.
std::string noext(const std::string& str);

// How a listed name finds its image: joined to the list's folder always (the
// classic program's rule), or so unless it is an absolute path, taken as it
// stands (the collection tools').
enum class list_names { under_list_folder, absolute_as_given };

// The image path of a name listed in listname.
std::string listed_image_path(const std::string& listname, const std::string& token,
                              list_names rule = list_names::under_list_folder);

// The key-file path of an image name listed in listname: its image path, the
// file name cut before its last "." (dots that lead the file name do not
// count, nor do dots in folder names), plus ".key".
std::string key_file_path(const std::string& listname, const std::string& token,
                          list_names rule = list_names::under_list_folder);

// One image of the list whose key file exists.
struct list_entry {
    std::string name;        // as listed
    std::string image_path;  // the list's folder joined to the name
    std::string key_path;
};

// Splits list text into its white-space-separated names. False, with error
// naming listname, when a name is longer than max_list_name_length.
bool parse_image_list(const char* data, std::size_t size, const std::string& listname,
                      std::vector<std::string>& names, std::string& error);

// Reads the list (a regular file, opened once) and returns, in list order, the
// entries whose key file exists; each missing one gives a "[SKIP] Cannot find "
// line on skipped (and the name in skipped_names, when given). False, with
// error set, when the list cannot be read or a key file's existence cannot be
// told (an unreadable folder, say).
bool read_image_list(const std::string& listname, std::vector<list_entry>& entries, std::ostream& skipped,
                     std::string& error, std::vector<std::string>* skipped_names = nullptr,
                     list_names rule = list_names::under_list_folder);

// Reads one key file into feats (replacing its content). It must be a regular
// file; it is opened once. On failure returns false, leaves feats empty and
// sets error to what is wrong, starting with the path. The records must
// match the header exactly: nothing but white space may follow the last one.
bool read_key_file(const std::string& path, feature_set& feats, std::string& error);

// The same on bytes in memory; name only labels the messages.
bool parse_key_file(const char* data, std::size_t size, const std::string& name, feature_set& feats,
                    std::string& error);
