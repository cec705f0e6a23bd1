#include "output_file.h"

#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fresh, uniquely named file beside target with the permissions a plain
// create would give (mkstemp makes it 0600). Returns its path, or "" on failure.
std::string create_temporary_beside(const std::string& target) {
    std::string pattern = target + ".tmp-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) return std::string();
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return pattern;
}

}  // namespace

bool write_file_atomically(const std::string& fname, const std::function<void(std::ostream&)>& write) {
    const std::string tmp = create_temporary_beside(fname);
    if (tmp.empty()) return false;
    bool ok;
    {
        std::ofstream out(tmp.c_str(), std::ios::out | std::ios::trunc | std::ios::binary);
        ok = out.is_open();
        if (ok) {
            write(out);
            out.close();
            ok = !out.fail();
        }
    }
    ok = ok && std::rename(tmp.c_str(), fname.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

bool write_file_atomically(const std::string& fname, const std::string& content) {
    return write_file_atomically(fname, [&content](std::ostream& out) { out << content; });
}
