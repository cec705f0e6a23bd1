// Match-file reader. The first byte gives the image count (0 to 7), the next
// ones the keypoint count of each image; the rest is the file. An accepted
// file must hold every pair of the list, indices in range, and write back to
// what reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "io/match_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int n_images = data[0] % 8;
    if (size < 1 + static_cast<std::size_t>(n_images)) return 0;
    std::vector<std::size_t> n_keypoints;
    for (int i = 0; i < n_images; ++i) n_keypoints.push_back(data[1 + i] % 16);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + n_images, size - 1 - n_images);

    std::istringstream in(text);
    std::vector<match_group> matches;
    std::string error;
    if (!read_match_blocks(in, "m.txt", n_keypoints, matches, error)) {
        if (!matches.empty() || error.rfind("m.txt:", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (!error.empty() || matches.size() != static_cast<std::size_t>(n_images * (n_images - 1) / 2)) std::abort();
    std::size_t pair = 0;
    for (int i = 0; i < n_images; ++i)
        for (int j = i + 1; j < n_images; ++j, ++pair)
            for (const feature_match_track& m : matches[pair])
                if (m.first < 0 || m.second < 0 || static_cast<std::size_t>(m.first) >= n_keypoints[i] ||
                    static_cast<std::size_t>(m.second) >= n_keypoints[j])
                    std::abort();

    std::ostringstream out;
    write_match_blocks(out, n_images, matches);
    std::istringstream again(out.str());
    std::vector<match_group> reread;
    if (!read_match_blocks(again, "m.txt", n_keypoints, reread, error) || reread.size() != matches.size())
        std::abort();
    for (std::size_t p = 0; p < matches.size(); ++p) {
        if (reread[p].size() != matches[p].size()) std::abort();
        for (std::size_t k = 0; k < matches[p].size(); ++k)
            if (reread[p][k].first != matches[p][k].first || reread[p][k].second != matches[p][k].second)
                std::abort();
    }
    return 0;
}
