/*
 * Turns a matcher log into one logged_pair per image pair, with a small line parser that takes no
 * other input than the text itself. The loop in read_run_log_stream gathers verdict and error
 * lines in a pending entry until a summary line names their pair, checks the two against each
 * other and stores the entry at its pair index. The helpers read left to right through a shared
 * position. Results are built in a local vector and handed over only after the whole log has
 * passed, so a failed read leaves no partial list.
 */
#include "report/pair_verdicts.h"

#include <istream>

#include "io/file_streams.h"
#include "io/match_types.h"

namespace {

const std::string verification_prefix = "Pair verification: ";
const std::string error_prefix = "[ERROR] ";

// A line of outside text, fit for a one-line message: control bytes as "?",
// long lines cut.
std::string shown(const std::string& line) {
    const std::size_t most = 80;
    std::string s;
    for (std::size_t k = 0; k < line.size() && k < most; ++k) {
        // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes.
        const unsigned char c = static_cast<unsigned char>(line[k]);
        s += c < 0x20 || c == 0x7F ? '?' : line[k];
    }
    if (line.size() > most) s += "...";
    return "\"" + s + "\"";
}

// Reads a decimal of at most 10 digits at s[at] into v (no sign, no spaces).
bool read_number(const std::string& s, std::size_t& at, std::uint64_t& v) {
    const std::size_t start = at;
    v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 10) v = v * 10 + (s[at++] - '0');
    // Stopping at ten digits keeps v within 64 bits. A digit still waiting means the number is
    // longer, so "12345678901" is refused rather than read as its first ten digits.
    if (at == start || (at < s.size() && s[at] >= '0' && s[at] <= '9')) return false;
    return v <= 0x7FFFFFFFu;  // the matcher counts in int
}

// Moves at past text only on a full match. After a failure at is unchanged, so the caller can try
// another wording at the same place, as read_verdict does for the three models. at never passes
// the end of s, where compare would throw.
bool read_text(const std::string& s, std::size_t& at, const std::string& text) {
    if (s.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
}

// The middle value separates a damaged summary, which stops the reading, from a line that is no
// summary and is skipped.
enum class summary_line { none, unreadable, read };

// "[i,j] " followed by a digit starts a pair summary, which must then read
// whole: "[i,j] N matches in G groups". Any other line is none.
summary_line read_summary(const std::string& s, std::uint64_t& i, std::uint64_t& j, std::uint64_t& matches) {
    std::size_t at = 0;
    // The digit is only looked at, not consumed, because the match count starts with it. "[0,1]
    // loading" is therefore none, while "[0,1] 57 matches" is unreadable: it starts as a summary
    // but lacks the groups.
    if (!(read_text(s, at, "[") && read_number(s, at, i) && read_text(s, at, ",") && read_number(s, at, j) &&
          read_text(s, at, "] ") && at < s.size() && s[at] >= '0' && s[at] <= '9'))
        return summary_line::none;
    std::uint64_t groups = 0;
    const bool whole = read_number(s, at, matches) && read_text(s, at, " matches in ") &&
                       read_number(s, at, groups) && read_text(s, at, " groups") && at == s.size();
    // The test for the end of the line makes trailing text unreadable as well.
    return whole ? summary_line::read : summary_line::unreadable;
}

// The text after "Pair verification: ".
bool read_verdict(const std::string& s, logged_pair& p) {
    std::size_t at = 0;
    if (read_text(s, at, "refused: ")) {
        p.kind = verdict_kind::refused;
        // A refusal without a reason is unreadable.
        return at < s.size();
    }
    if (!read_text(s, at, "verified by ")) return false;
    if (read_text(s, at, "a fundamental matrix: "))
        p.kind = verdict_kind::verified_f;
    else if (read_text(s, at, "an essential matrix: "))
        p.kind = verdict_kind::verified_e;
    else if (read_text(s, at, "a homography: "))
        p.kind = verdict_kind::verified_h;
    else
        return false;
    std::uint64_t of = 0;
    if (!read_number(s, at, p.group_matches) || !read_text(s, at, " of ") || !read_number(s, at, of) ||
        !read_text(s, at, " group matches agree") || p.group_matches > of)
        return false;
    p.grown = 0;
    if (at == s.size()) return true;
    return read_text(s, at, ", ") && read_number(s, at, p.grown) && read_text(s, at, " grown") && at == s.size();
}

std::string pair_name(std::uint64_t i, std::uint64_t j) {
    return "[" + std::to_string(i) + "," + std::to_string(j) + "]";
}

}  // namespace

bool is_verified(verdict_kind k) {
    return k == verdict_kind::verified_f || k == verdict_kind::verified_e || k == verdict_kind::verified_h;
}

bool read_run_log_stream(std::istream& in, const std::string& fname, int n_images, std::vector<logged_pair>& pairs,
                         std::string& error) {
    pairs.clear();
    std::vector<logged_pair> read(pair_count(n_images));
    std::size_t line_number = 0;
    // Reports at the current value of line_number, which counts from 1 once a line has been read.
    auto fail = [&](const std::string& what) {
        error = fname + ":" + std::to_string(line_number) + ": " + what;
        return false;
    };

    logged_pair pending;  // what the lines of the pair so far say
    bool has_verdict = false;
    std::size_t verdict_line = 0;
    std::string first_error;
    bool any_pair = false;
    std::uint64_t last_i = 0, last_j = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++line_number;
        // Logs with CRLF line ends read the same as those with LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, verification_prefix.size(), verification_prefix) == 0) {
            if (has_verdict)
                return fail("a second verdict for one pair (the first on line " + std::to_string(verdict_line) +
                            ") before its summary line");
            const std::string text = line.substr(verification_prefix.size());
            if (!read_verdict(text, pending))
                return fail("unreadable verdict " + shown(text) +
                            ": expected \"verified by <model>: K of N group matches agree[, G grown]\" or "
                            "\"refused: <why>\"");
            pending.verdict = text;
            has_verdict = true;
            verdict_line = line_number;
            continue;
        }
        if (line.compare(0, error_prefix.size(), error_prefix) == 0) {
            // The first error line before a summary is the one kept. It is used only if the pair
            // has no verdict.
            if (first_error.empty()) first_error = line;
            continue;
        }
        std::uint64_t i = 0, j = 0, matches = 0;
        const summary_line summary = read_summary(line, i, j, matches);
        if (summary == summary_line::none) continue;  // the game's own messages
        if (summary == summary_line::unreadable)
            return fail("expected a pair summary \"[i,j] N matches in G groups\", found " + shown(line));
        // Passing this check also makes both numbers fit an int for the index below.
        if (i >= j || j >= static_cast<std::uint64_t>(n_images))
            return fail(pair_name(i, j) + " is not a pair i < j of the list's " + std::to_string(n_images) +
                        (n_images == 1 ? " image" : " images"));
        // Strictly increasing order rules out duplicates too: after [0,3], [1,2] is fine but [0,2]
        // and a second [0,3] are not. Gaps are allowed, and a skipped pair keeps logged false and
        // kind not_tried.
        if (any_pair && !(last_i < i || (last_i == i && last_j < j)))
            return fail("pair " + pair_name(i, j) + " is out of pair order: it follows pair " +
                        pair_name(last_i, last_j));
        if (has_verdict) {
            // With 40 group matches and 13 grown the summary must say 53; after a refusal it must
            // say 0.
            const std::uint64_t said = pending.kind == verdict_kind::refused ? 0 : pending.group_matches + pending.grown;
            if (said != matches)
                return fail("pair " + pair_name(i, j) + " has " + std::to_string(matches) +
                            " matches, but its verdict on line " + std::to_string(verdict_line) + " counts " +
                            std::to_string(said));
        } else if (!first_error.empty()) {
            pending.kind = verdict_kind::failed;
            pending.verdict = first_error;
        } else {
            pending.kind = matches > 0 ? verdict_kind::matched : verdict_kind::no_matches;
        }
        if (pending.kind == verdict_kind::matched || pending.kind == verdict_kind::no_matches) {
            // Growth follows the verification: without one every match is a group match.
            pending.group_matches = matches;
            pending.grown = 0;
        }
        // Only the drawings show a verdict's text: a refused pair keeps its
        // kind alone (half a million reasons for 1000 images).
        if (matches == 0 && pending.kind != verdict_kind::failed) std::string().swap(pending.verdict);
        pending.logged = true;
        pending.line = line_number;
        pending.matches = matches;
        read[pair_index(n_images, static_cast<int>(i), static_cast<int>(j))] = std::move(pending);

        // The moved-from entry is replaced by a fresh one, so no count or text leaks into the next
        // pair.
        pending = logged_pair();
        has_verdict = false;
        first_error.clear();
        any_pair = true;
        last_i = i;
        last_j = j;
    }
    // getline ends the loop on a read error just as at the end of the file; without this test a
    // log cut short by an error would pass as complete.
    if (in.bad()) return fail("cannot be read");
    if (has_verdict) {
        // The message should point at the orphaned verdict, not at the last line of the log.
        line_number = verdict_line;
        return fail("the log ends after this verdict without its pair's summary line");
    }
    pairs.swap(read);
    return true;
}

bool read_run_log(const std::string& fname, int n_images, std::vector<logged_pair>& pairs, std::string& error) {
    const bool ok = read_regular_file(fname, error, [&](input_buffer& buf) {
        std::istream in(&buf);
        return read_run_log_stream(in, fname, n_images, pairs, error);
    });
    // Covers a failure outside the stream reader, which would otherwise leave the caller's old
    // entries in place.
    if (!ok) pairs.clear();
    return ok;
}
