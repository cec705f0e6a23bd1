#include "io/output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_streams.h"
#include "io/safe_output.h"

namespace {

// FNV-1a: a short, stable tag of the target's name.
std::uint32_t name_tag(const std::string& name) {
    std::uint32_t h = 2166136261u;
    for (char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens and locks the temporary file for fname, taking over one that a killed
// write left behind. Returns the descriptor, or -1 with why set.
int lock_temporary(const std::string& tmp, std::string& why) {
    // Another writer of the same target may rename or remove the file between
    // our open and our lock; then the name is opened afresh.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            why = errno == ELOOP ? "the temporary " + tmp + " is a symbolic link" : system_reason(errno);
            return -1;
        }
        int locked;
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held, named;
        if (locked != 0 || fstat(fd, &held) != 0) {
            why = system_reason(errno);
            close(fd);
            return -1;
        }
        if (lstat(tmp.c_str(), &named) != 0 || !same_file(held, named)) {
            close(fd);
            continue;
        }
        if (!S_ISREG(held.st_mode) || held.st_nlink != 1 || held.st_uid != geteuid()) {
            why = "the temporary " + tmp + " is not a file this program made";
            close(fd);
            return -1;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (ftruncate(fd, 0) != 0) {
            why = system_reason(errno);
            unlink(tmp.c_str());
            close(fd);
            return -1;
        }
        return fd;
    }
    why = "the temporary " + tmp + " keeps being replaced by another process";
    return -1;
}

}  // namespace

std::string temporary_file_for(const std::string& fname) {
    const std::string name = file_name_of(fname);
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(name_tag(name)));
    // The folder as fname spells it, its slash included.
    return fname.substr(0, fname.size() - name.size()) + ".pellanor-" + tag + ".tmp";
}

bool write_file_atomically(const std::string& fname, const std::function<void(std::ostream&)>& write,
                           std::string& why) {
    // The target must be absent or a regular file, by the rule every output
    // of the tools follows.
    why = output_refusal(fname);
    if (!why.empty()) return false;
    const std::string tmp = temporary_file_for(fname);
    const int fd = lock_temporary(tmp, why);
    if (fd < 0) return false;

    // From here on the temporary is ours (we hold its lock): any failure removes it.
    const auto give_up = [&](const std::string& reason) {
        why = reason;
        unlink(tmp.c_str());
        close(fd);
        return false;
    };
    {
        fd_output_buffer buf(fd);
        std::ostream out(&buf);
        try {
            write(out);
        } catch (...) {
            unlink(tmp.c_str());
            close(fd);
            throw;
        }
        out.flush();
        if (buf.error_number() != 0) return give_up(system_reason(buf.error_number()));
        if (!out) return give_up(system_reason(EIO));
    }
    if (fsync(fd) != 0) return give_up(system_reason(errno));
    // Checked again just before the rename: the target may have changed meanwhile.
    why = output_refusal(fname);
    if (!why.empty()) return give_up(why);
    if (std::rename(tmp.c_str(), fname.c_str()) != 0) return give_up(system_reason(errno));
    close(fd);  // releases the lock, now on the target itself
    // A rename is durable only once the folder is synced. Some file systems
    // cannot sync a folder; the file is complete in place by then, so that is
    // not reported as a failure.
    sync_folder_of(fname);
    return true;
}

bool write_file_atomically(const std::string& fname, const std::string& content, std::string& why) {
    return write_file_atomically(fname, [&content](std::ostream& out) { out << content; }, why);
}

bool write_file_atomically(const std::string& fname, const std::function<void(std::ostream&)>& write) {
    std::string why;
    return write_file_atomically(fname, write, why);
}

bool write_file_atomically(const std::string& fname, const std::string& content) {
    std::string why;
    return write_file_atomically(fname, content, why);
}
