/*
 * Writes the matches of all image pairs as text and puts the finished file in place in one step.
 */
#include "match_file.h"

#include <cstdio>
#include <fstream>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void write_match_blocks(std::ostream& out, int n_images, const std::vector<match_group>& all_matches) {
    // Runs through the pairs in the order (0,1), (0,2) and so on, so all_matches needs n(n-1)/2
    // groups; with 4 images, (1,2) is at index 3. An empty group still writes its header and a 0.
    std::size_t cpair = 0;
    for (int i = 0; i < n_images - 1; ++i) {
        for (int j = i + 1; j < n_images; ++j, ++cpair) {
            const match_group& matches = all_matches[cpair];
            out << i << " " << j << "\n" << matches.size() << "\n";
            for (const feature_match_track& m : matches) out << m.first << " " << m.second << "\n";
        }
    }
}

namespace {

// Creates a fresh, uniquely named file beside target with the permissions a
// newly created file would get. Returns its path, or "" on failure.
std::string create_temporary_beside(const std::string& target) {
    std::string pattern = target + ".tmp-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) return std::string();
    // mkstemp makes the file private to its owner. The umask can be read just by setting it, so it
    // is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return pattern;
}

}  // namespace

bool save_matches(const std::string& fname, int n_images, const std::vector<match_group>& all_matches,
                  std::ostream& err) {
    const std::string tmp = create_temporary_beside(fname);
    bool ok = !tmp.empty();
    if (ok) {
        std::ofstream out(tmp.c_str(), std::ios::out | std::ios::trunc);
        ok = out.is_open();
        if (ok) {
            write_match_blocks(out, n_images, all_matches);
            // Closing writes out what is still buffered, so a full disk may show just here.
            out.close();
            ok = !out.fail();
        }
        ok = ok && std::rename(tmp.c_str(), fname.c_str()) == 0;
        if (!ok) std::remove(tmp.c_str());
    }
    if (!ok) err << "[ERROR] Cannot create " << fname << std::endl;
    return ok;
}
