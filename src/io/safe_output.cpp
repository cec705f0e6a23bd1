/*
 * Decides whether a path may become an output and opens it without relying on the name still
 * meaning what it did when checked. Inputs are noted in run_files as places, and a candidate
 * output is turned into a place and compared with them. The refusal functions build on one
 * another, kind of file first, then clash with an input. open_output_file repeats both checks on
 * the descriptor it got, while create_temporary_file clears the name and creates the file
 * exclusively.
 */
#include "io/safe_output.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "io/file_streams.h"

namespace {

const char* const link_refusal = "a symbolic link, which is not replaced (name the file it points to)";
const char* const link_not_followed = "a symbolic link, which is not followed (name the file it points to)";
const char* const special_refusal = "not a regular file";

// Why a file of this kind is no output, or "".
std::string kind_refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return link_refusal;
    if (!S_ISREG(st.st_mode)) return special_refusal;
    return std::string();
}

std::string open_failure(int error_number) {
    // O_NOFOLLOW meets a link that appeared after the check; a FIFO opened
    // without blocking and without a reader says ENXIO.
    if (error_number == ELOOP) return link_not_followed;
    if (error_number == ENXIO) return special_refusal;
    return system_reason(error_number);
}

void clear_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

file_place place_of(const struct stat& st) {
    file_place p;
    p.known = p.exists = true;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    return p;
}

file_place place_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return place_of(st);
    file_place p;
    // Not there (or a dangling link): the name in its folder is where it would be.
    const std::string name = file_name_of(path);
    // A name that is empty, "." or ".." cannot be that of a new file; p then stays unknown, as it
    // does when the folder is missing.
    if (name.empty() || name == "." || name == ".." || stat(folder_of(path).c_str(), &st) != 0) return p;
    p.known = true;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.name = name;
    return p;
}

bool same_place(const file_place& a, const file_place& b) {
    // Unknown places equal nothing, not even each other. exists must agree because dev and ino
    // belong to the file in one case and to its folder in the other; name is empty for files that
    // exist, so hard links compare equal.
    return a.known && b.known && a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

void run_files::add(const std::string& path, const std::string& role) {
    if (path.empty()) return;
    // The place is fixed now: a path added while its file is absent is kept as folder and name and
    // will not match once the file exists.
    entries_.push_back(entry{place_of(path), path, role});
}

std::string run_files::clash(const file_place& place) const {
    for (const entry& e : entries_)
        if (same_place(e.place, place)) return e.role + " of this run (" + e.path + ")";
    return std::string();
}

std::string run_files::clash(const std::string& path) const { return clash(place_of(path)); }

std::string run_files::clash(const struct stat& st) const { return clash(place_of(st)); }

std::string output_refusal(const std::string& path) {
    if (file_name_of(path).empty()) return system_reason(EISDIR);
    struct stat st;
    // ENOENT counts as absent whether the file or its folder is missing; a missing folder shows up
    // only when the file is created.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : system_reason(errno);
    return kind_refusal(st);
}

std::string output_refusal(const std::string& path, const run_files& files) {
    const std::string kind = output_refusal(path);
    if (!kind.empty()) return kind;
    const std::string input = files.clash(path);
    return input.empty() ? std::string() : "it is " + input;
}

std::string in_place_output_refusal(const std::string& path, const run_files& files) {
    const std::string why = output_refusal(path, files);
    // The swap compares the text itself, so output_refusal has to return exactly the wording of
    // link_refusal for a link.
    return why == link_refusal ? link_not_followed : why;
}

int open_output_file(const std::string& path, const run_files& files, bool truncate, bool& created,
                     std::string& why) {
    created = false;
    why = in_place_output_refusal(path, files);
    if (!why.empty()) return -1;
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_EXCL tells a file made here from one already there: only EEXIST leads to the second open,
    // which has no O_CREAT, so created is true just for our own file.
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), flags);
    if (fd < 0) {
        why = open_failure(errno);
        return -1;
    }
    // What was opened is checked, not just what the name showed a moment ago.
    struct stat st;
    // The order of this chain matters: emptying comes last, so a file found to be an input is
    // refused with its content intact.
    if (fstat(fd, &st) != 0)
        why = system_reason(errno);
    else if (!S_ISREG(st.st_mode))
        why = special_refusal;
    else if (!files.clash(st).empty())
        why = "it is " + files.clash(st);
    else if (truncate && ftruncate(fd, 0) != 0)
        why = system_reason(errno);
    if (!why.empty()) {
        // Only a file made by this call is removed; one that existed before stays.
        if (created) unlink(path.c_str());
        close(fd);
        created = false;
        return -1;
    }
    clear_nonblocking(fd);
    return fd;
}

int create_temporary_file(const std::string& path, const run_files& files, std::string& why) {
    why.clear();
    if (file_name_of(path).empty()) {
        why = system_reason(EISDIR);
        return -1;
    }
    // Another process may take the name again between unlink and open; O_EXCL then fails with
    // EEXIST and the round starts over, at most 16 times.
    for (int attempt = 0; attempt < 16; ++attempt) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            // A link or a FIFO goes by its name alone; a file the run reads stays.
            if (S_ISDIR(st.st_mode)) {
                why = "a folder";
                return -1;
            }
            if (!S_ISLNK(st.st_mode) && !files.clash(st).empty()) {
                why = "it is " + files.clash(st);
                return -1;
            }
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                why = system_reason(errno);
                return -1;
            }
        } else if (errno != ENOENT) {
            why = system_reason(errno);
            return -1;
        }
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            why = system_reason(errno);
            return -1;
        }
    }
    why = "the name keeps being taken by another process";
    return -1;
}
