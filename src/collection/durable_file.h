// Small POSIX helpers for files that must survive a crash: whole writes and
// syncing a file's folder after creating or renaming in it.
#pragma once

#include <cstddef>
#include <string>

// Writes all of data to fd, resuming after interruptions and short writes.
bool write_fully(int fd, const char* data, std::size_t size);

// fsync of the folder that holds path, so that a new or renamed name in it
// is on disk.
bool sync_folder_of(const std::string& path);

// fsync of the file at path.
bool sync_file(const std::string& path);

// The text of errno, for messages.
std::string system_error_text();
