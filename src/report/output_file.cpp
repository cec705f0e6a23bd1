/*
 * Fills a uniquely named file in the target's directory, so that the final rename stays on one
 * file system and replaces the target in a single step.
 */
#include "output_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool write_file_atomically(const std::string& fname, const std::string& content) {
    std::string tmp = fname + ".tmp-XXXXXX";
    const int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;
    // mkstemp creates 0600; give the file what a plain create would.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once.
    umask(mask);
    fchmod(fd, 0666 & ~mask);

    bool ok = true;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        // A short write continues where it stopped; EINTR just tries again.
        if (n >= 0) done += static_cast<std::size_t>(n);
        else if (errno != EINTR) ok = false;
    }
    // close runs even after a failed write, and its own failure counts too.
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), fname.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}
