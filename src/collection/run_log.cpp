/*
 * Writes text to one file descriptor that the object owns; write belongs after a successful open,
 * and a failed open leaves an earlier log in use.
 */
#include "collection/run_log.h"

#include <unistd.h>

#include <cerrno>

#include "io/file_streams.h"

run_log::~run_log() {
    if (fd_ >= 0) ::close(fd_);
}

bool run_log::open(const std::string& path, const run_files& files, std::string& error) {
    std::string why;
    bool created = false;
    const int fd = open_output_file(path, files, true, created, why);
    if (fd < 0) {
        error = path + ": cannot be the log: " + why;
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    fd_ = fd;
    return true;
}

bool run_log::write(const std::string& text, std::string& error) {
    // Cleared so that a failure that sets no errno reports EIO, not a stale reason.
    errno = 0;
    if (write_fully(fd_, text.data(), text.size())) return true;
    error = path_ + ": cannot be written (" + system_reason(errno ? errno : EIO) + ")";
    return false;
}
