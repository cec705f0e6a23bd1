/*
 * Builds, reads, writes, merges and hashes lists of image pairs. A pair holds two image numbers,
 * positions in the image list, while a pair file holds names; reading goes through an index from
 * names to numbers, and writing looks the names up by number. Reading ends with a sort and the
 * removal of repeats, which gives the order that pair_union relies on and that makes equal
 * selections hash alike.
 */
#include "collection/pair_selection.h"

#include "io/file_streams.h"
#include "io/output_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <istream>
#include <iterator>
#include <map>
#include <sstream>

std::vector<image_pair> all_pairs(int n) {
    std::vector<image_pair> pairs;
    pairs.reserve(pair_count(n));
    for_each_pair(n, [&](image_pair p, std::size_t) { pairs.push_back(p); });
    return pairs;
}

std::vector<image_pair> sequential_pairs(int n, int k) {
    std::vector<image_pair> pairs;
    // The nested loops give increasing order without a sort: n = 4 and k = 2 yield (0,1), (0,2),
    // (1,2), (1,3), (2,3). A k of n - 1 or more gives every pair, and a k below 1 gives none.
    for (int i = 0; i < n - 1; ++i)
        for (int j = i + 1; j < n && j - i <= k; ++j) pairs.push_back(image_pair{i, j});
    return pairs;
}

namespace {

// A usable name keeps all its image numbers, so that a name listed twice can be told from a unique
// one. Skipped names are held apart only to give a better reason when one is asked for.
struct name_index {
    std::map<std::string, std::vector<int>> usable;  // name -> image numbers
    std::map<std::string, int> skipped;
    std::string skipped_why;
};

// The image a name stands for, or why it stands for none.
bool image_of(const name_index& names, const std::string& name, int& image, std::string& why) {
    const auto it = names.usable.find(name);
    if (it == names.usable.end()) {
        why = names.skipped.count(name) ? "\"" + name + "\" " + names.skipped_why
                                        : "\"" + name + "\" is not an image of the list";
        return false;
    }
    if (it->second.size() > 1) {
        why = "\"" + name + "\" is listed " + std::to_string(it->second.size()) +
              " times, so it names no single image";
        return false;
    }
    image = it->second.front();
    return true;
}

}  // namespace

bool read_pair_file(const std::string& path, const image_list& list, std::vector<image_pair>& pairs,
                    std::string& error) {
    // Cleared here and filled only by the swap at the end, so a failed read leaves the list empty
    // and not half filled.
    pairs.clear();
    // A regular file only: a FIFO or a device is refused without waiting on it.
    bool not_regular = false;
    int error_number = 0;
    off_t size = 0;
    const int fd = open_regular_file(path, not_regular, error_number, size);
    if (fd < 0) {
        error = path + (not_regular ? ": cannot be the pair file: not a regular file"
                                    : ": cannot open the pair file (" + system_reason(error_number) + ")");
        return false;
    }
    fd_input_buffer buffer(fd);
    std::istream in(&buffer);
    name_index names;
    for (std::size_t i = 0; i < list.images.size(); ++i) names.usable[list.images[i].name].push_back(static_cast<int>(i));
    for (const std::string& s : list.skipped) names.skipped[s] = 1;
    names.skipped_why = list.skipped_why;

    std::vector<image_pair> found;
    std::string line;
    long line_no = 0;
    // Captures line_no by reference, so the message names the line being read when it is called.
    auto fail = [&](const std::string& what) {
        error = path + ":" + std::to_string(line_no) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++line_no;
        std::istringstream ss(line);
        std::vector<std::string> tokens;
        std::string t;
        while (ss >> t) tokens.push_back(t);
        // A token is never empty, so its first character exists. Blanks before the # do not
        // matter, since splitting has dropped them.
        if (tokens.empty() || tokens[0][0] == '#') continue;
        if (tokens.size() != 2)
            return fail("expected two image names \"name_i name_j\", found " + std::to_string(tokens.size()) +
                        (tokens.size() == 1 ? " word" : " words"));
        int a = 0, b = 0;
        std::string why;
        if (!image_of(names, tokens[0], a, why) || !image_of(names, tokens[1], b, why)) return fail(why);
        if (a == b) return fail("a pair of \"" + tokens[0] + "\" with itself");
        // Smaller number first, so "a b" and "b a" become the same pair and collapse below.
        found.push_back(image_pair{std::min(a, b), std::max(a, b)});
    }
    // getline ends the loop on a read error just as at the end of the file; without this check a
    // cut-short list would pass for a whole one.
    if (buffer.error_number() != 0 || in.bad()) {
        const int why = buffer.error_number() ? buffer.error_number() : EIO;
        error = path + ": cannot read the pair file (" + system_reason(why) + ")";
        return false;
    }
    // unique drops only neighbours that are equal, so the sort must come first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    pairs.swap(found);
    return true;
}

bool write_pair_file(const std::string& path, const image_list& list, const std::vector<image_pair>& pairs,
                     std::string& error) {
    // Checks every image of the list, not just those in the pairs, before anything is written.
    for (const list_entry& e : list.images) {
        const bool blank = std::any_of(e.name.begin(), e.name.end(),
                                       [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
        if (blank || e.name.empty() || e.name[0] == '#') {
            error = path + ": the image name \"" + e.name + "\" cannot stand in a pair file (" +
                    (blank ? "it holds a blank" : "it starts with #") + ")";
            return false;
        }
    }
    std::string text;
    for (const image_pair& p : pairs)
        text += list.images[static_cast<std::size_t>(p.i)].name + " " + list.images[static_cast<std::size_t>(p.j)].name +
                "\n";
    std::string why;
    if (!write_file_atomically(path, text, why)) {
        error = path + ": cannot write the pair file (" + why + ")";
        return false;
    }
    return true;
}

std::vector<image_pair> pair_union(const std::vector<image_pair>& a, const std::vector<image_pair>& b) {
    std::vector<image_pair> u;
    u.reserve(a.size() + b.size());
    // Needs both inputs sorted; a pair found in both is taken once.
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
    return u;
}

// Feeds each number in byte by byte, lowest byte first, so the result does not depend on the
// machine's byte order. It does depend on the order of the pairs, and a change to either constant
// or to the byte order changes the hash of every list that is not empty.
std::uint64_t pair_list_hash(const std::vector<image_pair>& pairs) {
    std::uint64_t h = 14695981039346656037ULL;
    auto add = [&h](std::uint32_t v) {
        for (int b = 0; b < 4; ++b) {
            h ^= (v >> (8 * b)) & 0xff;
            h *= 1099511628211ULL;
        }
    };
    for (const image_pair& p : pairs) {
        add(static_cast<std::uint32_t>(p.i));
        add(static_cast<std::uint32_t>(p.j));
    }
    return h;
}
