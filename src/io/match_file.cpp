/*
 * Turns per-pair match lists into a text file and back, as blocks of a pair line "i j", a count
 * line and one "first second" line per match. Writing walks the image pairs and streams their
 * blocks through an atomic file write. Reading pulls token lines from one line reader that also
 * counts lines for messages, checks each number against the keypoint counts the caller passes, and
 * stores a block at its pair's index. Results are built in local vectors and swapped into the
 * caller's at the end, so a parse that fails leaves the outputs empty.
 */
#include "io/match_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>

#include "io/file_streams.h"
#include "io/output_file.h"

void write_match_block(std::ostream& out, int i, int j, const match_group& matches) {
    out << i << " " << j << "\n" << matches.size() << "\n";
    for (const feature_match_track& m : matches) out << m.first << " " << m.second << "\n";
}

// all_matches must hold a group at each index that for_each_pair hands out, since it is
// subscripted unchecked. A pair without matches still gets its block, with count 0, so a reader
// can tell it from a pair that has no block.
void write_match_blocks(std::ostream& out, int n_images, const std::vector<match_group>& all_matches) {
    for_each_pair(n_images,
                  [&](image_pair p, std::size_t index) { write_match_block(out, p.i, p.j, all_matches[index]); });
}

bool save_matches(const std::string& fname, int n_images, const std::vector<match_group>& all_matches,
                  std::ostream& err) {
    std::string why;
    const bool ok = write_file_atomically(
        fname, [&](std::ostream& out) { write_match_blocks(out, n_images, all_matches); }, why);
    if (!ok) err << "[ERROR] Cannot create " << fname << ": " << why << std::endl;
    return ok;
}

namespace {

// Line-by-line reader of the match file that keeps the line number for messages.
class match_file_lines {
public:
    // Both the stream and the name are kept by reference, so they must outlive the reader.
    match_file_lines(std::istream& in, const std::string& fname) : in(in), fname(fname) {}

    // Next line that is not blank, split into white-space-separated tokens.
    // False at end of file.
    bool next(std::vector<std::string>& tokens) {
        std::string line;
        while (std::getline(in, line)) {
            // Blank lines are counted too, so that messages give the line number an editor shows.
            ++line_no;
            tokens.clear();
            std::istringstream ss(line);
            std::string t;
            while (ss >> t) tokens.push_back(t);
            if (!tokens.empty()) return true;
        }
        ++line_no;  // an early end is reported on the line after the last one
        return false;
    }

    // Returns false in all cases, so that a caller can report and give up in one return statement.
    // The line named is the last one next() read, or the one past the end.
    bool fail(const std::string& what, std::string& error) const {
        std::ostringstream ss;
        ss << fname << ":" << line_no << ": " << what;
        error = ss.str();
        return false;
    }

private:
    std::istream& in;
    const std::string& fname;
    long line_no = 0;
};

// A whole token in decimal, 0 <= value <= max.
bool parse_count(const std::string& token, unsigned long long max, unsigned long long& value) {
    // 20 characters hold the largest 64-bit value, 18446744073709551615; a longer token is refused
    // even if its extra digits are leading zeros.
    if (token.empty() || token.size() > 20) return false;
    unsigned long long v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v never passes max or wraps. With max 2147483647 and v
        // 214748364, a final 7 gives the limit 214748364 and passes, while an 8 gives 214748363
        // and is refused. max must be at least 9, or max - d would wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

std::string pair_text(int i, int j) {
    std::ostringstream ss;
    ss << "\"" << i << " " << j << "\"";
    return ss.str();
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string s;
    for (const std::string& t : tokens) s += (s.empty() ? "" : " ") + t;
    return "\"" + s + "\"";
}

}  // namespace

bool read_match_blocks(std::istream& in, const std::string& fname, const std::vector<std::size_t>& n_keypoints,
                       std::vector<match_group>& all_matches, std::string& error, std::vector<bool>* has_block) {
    all_matches.clear();
    if (has_block) has_block->clear();
    match_file_lines lines(in, fname);
    std::vector<std::string> tok;
    const int n_images = static_cast<int>(n_keypoints.size());
    const unsigned long long index_max = std::numeric_limits<std::int32_t>::max();
    // A run may match only some pairs: the pairs without a block get no matches.
    std::vector<match_group> blocks(pair_count(n_images));
    std::vector<bool> present(has_block ? blocks.size() : 0, false);
    // -1 means that no block has been read yet, so the first one skips the order check.
    int last_i = -1, last_j = -1;

    while (lines.next(tok)) {
        unsigned long long a = 0, b = 0;
        if (tok.size() != 2 || !parse_count(tok[0], index_max, a) || !parse_count(tok[1], index_max, b))
            return lines.fail("expected the block of a pair \"i j\", found " + joined(tok), error);
        // This must come before the casts and subscripts below: it bounds both numbers by
        // n_images, which makes i and j valid positions in n_keypoints.
        if (a >= b || b >= static_cast<unsigned long long>(n_images))
            return lines.fail(joined(tok) + " is not a pair i < j of the list's " + std::to_string(n_images) +
                                  (n_images == 1 ? " image" : " images"),
                              error);
        const int i = static_cast<int>(a), j = static_cast<int>(b);
        const std::string pair = pair_text(i, j);
        if (last_i >= 0 && !(image_pair{last_i, last_j} < image_pair{i, j}))
            return lines.fail("the block of pair " + pair + " is out of pair order: it follows pair " +
                                  pair_text(last_i, last_j),
                              error);
        last_i = i;
        last_j = j;

        if (!lines.next(tok)) return lines.fail("file ends before the match count of pair " + pair, error);
        unsigned long long m = 0;
        if (tok.size() != 1 || !parse_count(tok[0], std::numeric_limits<std::size_t>::max(), m))
            return lines.fail("expected the match count of pair " + pair + ", found " + joined(tok), error);

        match_group group;
        // The count is only the file's claim, so at most 65536 matches are reserved up front; a
        // larger group grows as its lines are really read.
        group.reserve(static_cast<std::size_t>(std::min<unsigned long long>(m, 1 << 16)));
        // Exactly m lines are taken as matches. If the count is too low, the next match line is
        // read as a pair line: with 3 images, a leftover "4 9" is refused as not a pair.
        for (unsigned long long k = 0; k < m; ++k) {
            if (!lines.next(tok)) {
                std::ostringstream what;
                what << "file ends inside the block of pair " << pair << " after " << k << " of " << m
                     << " matches";
                return lines.fail(what.str(), error);
            }
            unsigned long long first = 0, second = 0;
            if (tok.size() != 2 || !parse_count(tok[0], index_max, first) || !parse_count(tok[1], index_max, second))
                return lines.fail("expected a match \"first second\" of pair " + pair + ", found " + joined(tok),
                                  error);
            // The first number indexes the keypoints of image i and the second those of image j,
            // so each has its own limit; an image with 0 keypoints admits no match.
            const unsigned long long sizes[2] = {n_keypoints[i], n_keypoints[j]};
            const unsigned long long idx[2] = {first, second};
            const int img[2] = {i, j};
            for (int s = 0; s < 2; ++s) {
                if (idx[s] >= sizes[s]) {
                    std::ostringstream what;
                    what << "keypoint index " << idx[s] << " of pair " << pair << " is out of range: image "
                         << img[s] << " has " << sizes[s] << " keypoints";
                    return lines.fail(what.str(), error);
                }
            }
            group.emplace_back(static_cast<int>(first), static_cast<int>(second));
        }
        const std::size_t p = pair_index(n_images, i, j);
        blocks[p] = std::move(group);
        if (has_block) present[p] = true;
    }
    all_matches.swap(blocks);
    if (has_block) has_block->swap(present);
    return true;
}

bool read_matches(const std::string& fname, const std::vector<std::size_t>& n_keypoints,
                  std::vector<match_group>& all_matches, std::string& error, std::vector<bool>* has_block) {
    const bool ok = read_regular_file(fname, error, [&](input_buffer& buf) {
        std::istream in(&buf);
        return read_match_blocks(in, fname, n_keypoints, all_matches, error, has_block);
    });
    // A failed read looks like the end of the file to the stream, so the parser may have succeeded
    // on cut-short input and filled the outputs. read_regular_file still returns false then, and
    // the partial result is dropped here.
    if (!ok) {
        all_matches.clear();
        if (has_block) has_block->clear();
    }
    return ok;
}
