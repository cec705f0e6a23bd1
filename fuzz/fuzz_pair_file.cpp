// Pair-file reader (--pairs) against a fixed image list: the bytes are the
// file. Its pairs must be exactly those a plain reading of the lines gives
// (sorted, without repeats), or the error must name the file and the first
// line a plain reading refuses.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "collection/pair_selection.h"
#include "fuzz_support.h"

namespace {

// Names with a folder, with "#", in another case, and one listed twice
// (which names no single image); "gone.jpg" is an entry without a key file.
const std::vector<std::string> listed = {"a.jpg", "b.jpg", "sub/c.jpg", "twice.jpg", "#x.jpg", "twice.jpg", "A.JPG"};
const std::vector<std::string> skipped = {"gone.jpg"};

image_list make_list() {
    image_list list;
    for (const std::string& name : listed) list.images.push_back(list_entry{name, name, name + ".key"});
    list.skipped = skipped;
    return list;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string w;
    for (std::size_t k = 0; k <= line.size(); ++k) {
        if (k == line.size() || is_space(line[k])) {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w.push_back(line[k]);
        }
    }
    return out;
}

// The pairs of the text, or 0 with the number of the first bad line.
long plain_reading(const std::string& text, std::vector<image_pair>& pairs) {
    std::map<std::string, std::vector<int>> image;
    for (std::size_t k = 0; k < listed.size(); ++k) image[listed[k]].push_back(static_cast<int>(k));
    auto single = [&](const std::string& name, int& k) {
        const auto it = image.find(name);
        if (it == image.end() || it->second.size() != 1) return false;
        k = it->second[0];
        return true;
    };
    long line_no = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        const std::vector<std::string> w = words(text.substr(at, eol - at));
        at = eol + 1;
        ++line_no;
        if (w.empty() || w[0][0] == '#') continue;
        int a = 0, b = 0;
        if (w.size() != 2 || !single(w[0], a) || !single(w[1], b) || a == b) return line_no;
        pairs.push_back(image_pair{std::min(a, b), std::max(a, b)});
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const scratch_file dir("fuzz-pairs", "pairs.txt");
    static const image_list list = make_list();
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(dir.path.c_str(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) std::abort();
    }

    std::vector<image_pair> pairs = {image_pair{0, 1}};  // a reader must not keep what it held
    std::string error;
    const bool ok = read_pair_file(dir.path, list, pairs, error);
    std::vector<image_pair> expected;
    const long bad_line = plain_reading(text, expected);
    if (ok != (bad_line == 0)) std::abort();
    if (!ok) {
        const std::string prefix = dir.path + ":" + std::to_string(bad_line) + ": ";
        if (!pairs.empty() || error.rfind(prefix, 0) != 0 || error.size() == prefix.size() ||
            error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (!(pairs == expected)) std::abort();
    return 0;
}
