/*
 * Keeps a run's finished pairs in a text file from which a later run can resume. The file holds a
 * header that describes the run's inputs, then one checksummed record per finished pair. open
 * locks the file, writes or compares the header and scans the records into offsets_, which gives
 * the byte position of each pair's record; read goes back to that position. append only gathers
 * text in pending_ and sync brings it to disk, so a record can be read back after the sync. At the
 * end, remove deletes the file, while abandon deletes it only if this run created it.
 */
#include "collection/journal.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string_view>

namespace {

const char* const journal_magic = "pellanor-match journal 1";

// Passing an earlier result as h continues that hash over more bytes.
std::uint64_t fnv1a(const std::string& bytes, std::uint64_t h = 14695981039346656037ULL) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

std::string hex16(std::uint64_t v) {
    // Sixteen digits and the terminating zero; 255 gives 00000000000000ff.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// open compares a journal with these lines one by one, so their order and wording are the file
// format: a change here makes existing journals fail to resume. "begin" comes last and shows that
// the header was written whole.
std::vector<std::string> header_lines(const run_fingerprint& f) {
    std::vector<std::string> lines = {journal_magic, "tool " + f.tool, "settings " + f.settings,
                                      "images " + std::to_string(f.images.size())};
    for (std::size_t k = 0; k < f.images.size(); ++k) lines.push_back("image " + std::to_string(k) + " " + f.images[k]);
    lines.push_back("pairs " + f.pairs);
    lines.push_back("begin");
    return lines;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream ss(line);
    std::vector<std::string> w;
    std::string t;
    while (ss >> t) w.push_back(t);
    return w;
}

// What differs between the journal's header line and this run's, in words.
std::string difference(const std::string& found, const std::string& expected) {
    const std::vector<std::string> was = words(found), now = words(expected);
    const std::string kind = now.empty() ? std::string() : now[0];
    if (kind == "tool") {
        // A damaged line may be shorter than its tag.
        const bool tagged = found.compare(0, 5, "tool ") == 0;
        return "another tool version (" + (tagged ? found.substr(5) : found) + ")";
    }
    if (kind == "settings") {
        // Runs to the end of the longer line and reports the first word that differs: "settings
        // a=1 b=2" against "settings a=1" gives "b=2 then, (none) now".
        for (std::size_t k = 1; k < std::max(was.size(), now.size()); ++k) {
            const std::string a = k < was.size() ? was[k] : "(none)", b = k < now.size() ? now[k] : "(none)";
            if (a != b) return "other settings (" + a + " then, " + b + " now)";
        }
        return "other settings";
    }
    if (kind == "images") {
        // The line found may be damaged and lack its count; this run's own line has one from
        // header_lines.
        const std::string a = was.size() > 1 ? was[1] : "?";
        return "another image list (" + a + " images then, " + now[1] + " now)";
    }
    // Word 1 is the image's index, word 2 stands for its keypoints and word 4 for its name. The
    // name is compared first, as another image brings other keypoints too; when both agree, the
    // calibration is what is left.
    if (kind == "image" && was.size() >= 5 && was[0] == "image" && now.size() >= 5) {
        const std::string& name = now[4];
        if (was[4] != now[4]) return "another image list (image " + now[1] + " was " + was[4] + ", now " + name + ")";
        if (was[2] != now[2]) return "other keypoints for image " + now[1] + " (" + name + ")";
        return "another calibration of image " + now[1] + " (" + name + ")";
    }
    if (kind == "pairs") {
        const std::string a = was.size() > 1 ? was[1] : "?";
        return "another pair selection (" + a + " pairs then, " + now[1] + " now)";
    }
    return "other inputs or settings";
}

// parse_model reads these very names back, so they are part of the file format.
const char* model_kind_name(two_view_model::kind_t kind) {
    switch (kind) {
    case two_view_model::fundamental: return "F";
    case two_view_model::homography: return "H";
    case two_view_model::essential: return "E";
    default: return "none";
    }
}

std::string model_line(const two_view_model& model) {
    std::string line = std::string("model ") + model_kind_name(model.kind);
    if (model.kind == two_view_model::none) return line + "\n";
    char buf[32];
    line += " " + std::to_string(model.colmap_config) + " " + std::to_string(model.n_inliers);
    for (double v : model.matrix) {
        // The longest number takes 25 characters with its space: a sign, 17 digits, the point and
        // an exponent such as e-308. So buf has room.
        std::snprintf(buf, sizeof buf, " %.17g", v);
        line += buf;
    }
    return line + "\n";
}

bool parse_model(const std::string& line, two_view_model& model) {
    model = two_view_model();
    std::istringstream ss(line);
    std::string tag, kind, rest;
    if (!(ss >> tag >> kind) || tag != "model") return false;
    // model_line writes nothing after "none", so a further word means a damaged line.
    if (kind == "none") return !(ss >> rest);
    if (kind == "F")
        model.kind = two_view_model::fundamental;
    else if (kind == "H")
        model.kind = two_view_model::homography;
    else if (kind == "E")
        model.kind = two_view_model::essential;
    else
        return false;
    int config = 0;
    // The config is read as a plain int and stored only once it lies between degenerate and
    // planar_or_panoramic.
    if (!(ss >> config >> model.n_inliers) || config < two_view_model::degenerate ||
        config > two_view_model::planar_or_panoramic)
        return false;
    model.colmap_config = config;
    // strtod reads what %.17g wrote back exactly; streams need not.
    for (double& v : model.matrix) {
        std::string word;
        if (!(ss >> word)) return false;
        char* end = nullptr;
        v = std::strtod(word.c_str(), &end);
        // strtod has to use up the whole word, which refuses "1.5x"; it would accept "nan" and
        // "inf", so those are refused separately.
        if (end != word.c_str() + word.size() || !std::isfinite(v)) return false;
    }
    return !(ss >> rest);
}

// Reads a line of at most limit bytes: 1 when whole, 0 when the input ends
// first, -1 when it is longer (line then holds its first limit bytes).
int read_bounded_line(std::istream& in, std::size_t limit, std::string& line) {
    line.clear();
    for (;;) {
        const std::istream::int_type c = in.get();
        // A last line without its newline counts as cut off; what was read of it stays in line,
        // where open checks it against the first header line.
        if (c == std::istream::traits_type::eof()) return 0;
        if (c == '\n') return 1;
        // Tested after the newline, so a line of exactly limit bytes is still whole.
        if (line.size() == limit) return -1;
        line.push_back(static_cast<char>(c));
    }
}

bool read_bytes(std::istream& in, long long count, std::string& out) {
    out.clear();
    char chunk[4096];
    // Grows out by chunks instead of reserving count, which is read from the file: a damaged count
    // then meets the end of the input before it can claim much memory.
    for (long long left = count; left > 0;) {
        const std::streamsize n = static_cast<std::streamsize>(std::min<long long>(left, sizeof chunk));
        if (!in.read(chunk, n)) return false;
        out.append(chunk, static_cast<std::size_t>(n));
        left -= n;
    }
    return true;
}

// Parses one record at the stream's position. length gets its size in bytes.
bool parse_record(std::istream& in, journal_record& r, std::uint64_t& length) {
    // r is filled as the parse goes along, so its contents count only when true is returned;
    // length is set last, and stays 0 on failure.
    length = 0;
    std::string text;  // the record up to "end", for the checksum
    std::string line;
    auto next_line = [&]() -> bool {
        if (!std::getline(in, line) || in.eof()) return false;  // no newline: torn
        text += line;
        text += '\n';
        return true;
    };
    if (!next_line()) return false;
    long long i = -1, j = -1, m = -1, log_bytes = -1;
    int n_matches = 0, n_groups = 0;
    {
        std::istringstream ss(line);
        std::string tag, rest;
        if (!(ss >> tag >> i >> j >> n_matches >> n_groups >> m >> log_bytes) || tag != "pair" || (ss >> rest))
            return false;
    }
    // A pair runs from the lower index to the higher. With i below j, the one upper bound on j
    // lets both fit an int in the casts that follow.
    if (i < 0 || j <= i || j > 0x7fffffff || m < 0 || log_bytes < 0) return false;
    r.pair = image_pair{static_cast<int>(i), static_cast<int>(j)};
    r.n_matches = n_matches;
    r.n_groups = n_groups;
    if (!next_line() || !parse_model(line, r.model)) return false;
    // record_text writes the space even for an empty note, so these five characters are there in
    // any whole record.
    if (!next_line() || line.compare(0, 5, "note ") != 0) return false;
    r.note = line.substr(5);
    r.matches.clear();
    // m comes from the file and may be damaged, so at most 65536 matches are reserved ahead; a
    // longer list grows as its lines are read.
    r.matches.reserve(static_cast<std::size_t>(std::min<long long>(m, 1 << 16)));
    for (long long k = 0; k < m; ++k) {
        if (!next_line()) return false;
        std::istringstream ss(line);
        long long a = -1, b = -1;
        std::string rest;
        if (!(ss >> a >> b) || (ss >> rest) || a < 0 || b < 0 || a > 0x7fffffff || b > 0x7fffffff) return false;
        r.matches.emplace_back(static_cast<int>(a), static_cast<int>(b));
    }
    // The log is taken by its byte count, since it may hold newlines or lines that look like the
    // record's own.
    if (!read_bytes(in, log_bytes, r.log)) return false;
    text += r.log;
    // The checksum covers everything before the end line, newlines and log included, so a changed
    // byte shows even where the fields still parse.
    const std::string expected_end = "end " + hex16(fnv1a(text));
    if (!std::getline(in, line) || in.eof() || line != expected_end) return false;
    // The end line adds 21 bytes to text: 4 for "end ", 16 digits and the newline.
    length = text.size() + line.size() + 1;
    return true;
}

// Writes what parse_record reads, in the same order. The note must be a single line: a newline in
// it would shift all that follows, and the record would be taken for damaged.
std::string record_text(const journal_record& r) {
    std::ostringstream ss;
    ss << "pair " << r.pair.i << " " << r.pair.j << " " << r.n_matches << " " << r.n_groups << " "
       << r.matches.size() << " " << r.log.size() << "\n"
       << model_line(r.model) << "note " << r.note << "\n";
    for (const feature_match_track& m : r.matches) ss << m.first << " " << m.second << "\n";
    // No newline is added after the log, so the end line may follow its last byte directly; the
    // byte count in the first line tells them apart.
    ss << r.log;
    std::string text = ss.str();
    text += "end " + hex16(fnv1a(text)) + "\n";
    return text;
}

}  // namespace

std::string journal_header(const run_fingerprint& fingerprint) {
    std::string text;
    for (const std::string& line : header_lines(fingerprint)) text += line + "\n";
    return text;
}

bool journal_record_fits(const journal_record& r, std::size_t n1, std::size_t n2, const std::string& journal_path,
                         std::string& error) {
    // The checksum shows that a record is whole, not that its indices suit these images. With n1 =
    // 100 the first index may run from 0 to 99; a record without matches fits any images.
    for (const feature_match_track& m : r.matches) {
        if (m.first >= 0 && static_cast<std::size_t>(m.first) < n1 && m.second >= 0 &&
            static_cast<std::size_t>(m.second) < n2)
            continue;
        std::ostringstream why;
        why << journal_path << ": the record of pair [" << r.pair.i << "," << r.pair.j << "] matches keypoint "
            << m.first << " with " << m.second << ", but the images have " << n1 << " and " << n2
            << " keypoints; remove the journal to match every pair again";
        error = why.str();
        return false;
    }
    return true;
}

run_journal::~run_journal() {
    // Closing gives up the lock but leaves the file in place. Text still in pending_ is not
    // written here, so the last records need a sync before.
    if (fd_ >= 0) ::close(fd_);
}

bool run_journal::write_all(const std::string& bytes, std::string& error) {
    if (!write_fully(fd_, bytes.data(), bytes.size())) {
        error = path_ + ": cannot write the journal: " + system_reason(errno);
        return false;
    }
    return true;
}

bool run_journal::open(const std::string& path, const run_fingerprint& fingerprint,
                       const std::vector<image_pair>& pairs, std::string& error, const run_files& inputs) {
    path_ = path;
    // offsets_ runs parallel to pairs, which has to be sorted, as scan_records looks its pairs up
    // by bisection.
    offsets_.assign(pairs.size(), no_record);
    std::string why;
    fd_ = open_output_file(path, inputs, false, created_, why);
    if (fd_ < 0) {
        error = path + ": cannot be the journal: " + why;
        return false;
    }
    // The lock comes before anything is read or truncated, so two runs cannot both change the
    // file; LOCK_NB makes the second one fail at once instead of waiting.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = path + ": another pellanor-match run is writing this output";
        ::close(fd_);
        fd_ = -1;
        created_ = false;
        return false;
    }
    buffer_.reset(new fd_positional_buffer(fd_));
    reader_.rdbuf(buffer_.get());

    const std::vector<std::string> expected = header_lines(fingerprint);
    std::uint64_t records_start = 0;
    bool header_complete = false;
    if (!created_) {
        // No header line is read far beyond the length this run's has: a
        // foreign file of one endless line costs no memory.
        const std::size_t slack = 1 << 16;
        std::string line;
        const std::string magic = journal_magic;
        const int first = read_bounded_line(reader_, magic.size() + slack, line);
        // A file that ends within its first line passes only when it is empty or holds a beginning
        // of the magic, such as "pellanor-ma": then it is a header cut short. Other content is a
        // foreign file and is left untouched.
        const bool magic_prefix = magic.compare(0, line.size(), line) == 0;
        if (first < 0 || (first > 0 && line != magic) || (first == 0 && !magic_prefix)) {
            error = path + ": not a journal of pellanor-match; move or delete it to run";
            return false;
        }
        if (first > 0) {
            records_start = line.size() + 1;
            std::size_t k = 1;
            for (; k < expected.size(); ++k) {
                const int got = read_bounded_line(reader_, expected[k].size() + slack, line);
                if (got == 0) break;  // killed while the header was written
                // Counts the newline too, so that after the last header line this is the first
                // record's position.
                records_start += line.size() + 1;
                if (got < 0 || line != expected[k]) {
                    error = path + ": the journal of an unfinished run with " + difference(line, expected[k]) +
                            "; delete it to start over, or rerun with that run's inputs and settings";
                    return false;
                }
            }
            // k gets to the end only when every expected line was there and equal, "begin"
            // included.
            header_complete = k == expected.size();
        }
    }

    if (!header_complete) {
        // New, or killed while the header was written: nothing was recorded yet.
        const std::string header = journal_header(fingerprint);
        // Truncating first clears what a cut header left behind. Syncing the file and then its
        // folder puts both the header and the file's name on disk before any record is added.
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0 || !write_all(header, error) ||
            ::fsync(fd_) != 0 || !sync_folder_of(path)) {
            // write_all words its own error; for the other calls errno gives the reason.
            if (error.empty()) error = path + ": cannot write the journal: " + system_reason(errno);
            return false;
        }
        size_ = header.size();
        return true;
    }
    resumed_ = true;
    return scan_records(pairs, records_start, error);
}

std::uint64_t run_journal::next_record_start(std::uint64_t from, std::uint64_t file_size) const {
    // The first "pair " at the start of a line from `from` on; file_size when none.
    static const char tag[] = "\npair ";
    // sizeof counts the terminating zero as well, so the tag is 6 characters: the newline, "pair"
    // and the space.
    const std::size_t tag_length = sizeof tag - 1;
    char chunk[1 << 16];
    std::uint64_t at = from > 0 ? from - 1 : 0;  // the newline before a record at `from`
    while (at < file_size) {
        const ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(at));
        if (n <= 0) break;
        const std::string_view view(chunk, static_cast<std::size_t>(n));
        const std::size_t hit = view.find(std::string_view(tag, tag_length));
        // The hit is the newline, and the record starts one byte after it.
        if (hit != std::string_view::npos) return at + hit + 1;
        // Fewer than 6 bytes cannot hold the tag, and with 5 the step below would be 0 and the
        // loop would never end.
        if (static_cast<std::size_t>(n) < tag_length) break;
        // Steps back 5 bytes, so that a tag split between two chunks is whole in the next: a full
        // chunk of 65536 bytes moves on by 65531.
        at += static_cast<std::uint64_t>(n) - (tag_length - 1);
    }
    return file_size;
}

bool run_journal::scan_records(const std::vector<image_pair>& pairs, std::uint64_t start, std::string& error) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        error = path_ + ": cannot read the journal: " + system_reason(errno);
        return false;
    }
    const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = start;
    std::uint64_t whole_end = start;  // the end of the last whole record
    journal_record r;
    damaged_.clear();
    std::vector<std::uint64_t> skipped;  // damaged records seen so far
    while (at < file_size) {
        // A parse that ran into the end leaves the stream's state bits set, and seekg would then
        // fail.
        reader_.clear();
        reader_.seekg(static_cast<std::streamoff>(at));
        std::uint64_t length = 0;
        const bool whole = parse_record(reader_, r, length);
        const auto it = whole ? std::lower_bound(pairs.begin(), pairs.end(), r.pair) : pairs.end();
        if (whole && it != pairs.end() && *it == r.pair) {
            const std::size_t k = static_cast<std::size_t>(it - pairs.begin());
            // When a pair is on record twice, the first record counts, and finished_count_ goes up
            // once.
            if (offsets_[k] == no_record) {
                offsets_[k] = at;
                ++finished_count_;
            }
            at += length;
            whole_end = at;
            // A damaged place is reported only when a whole record follows it. With a whole record
            // at 500 up to 900, a bad one at 900 and a whole one at 1300, damaged_ gets 900; if
            // the one at 1300 were bad too, the file would be cut at 900 instead.
            damaged_.insert(damaged_.end(), skipped.begin(), skipped.end());
            skipped.clear();
            continue;
        }
        // Damaged (or not a pair of this run): on to the next line that
        // starts a record, which may still be whole.
        skipped.push_back(at);
        // The search starts one byte on, as it would otherwise find the same record again and
        // never advance.
        at = next_record_start(at + 1, file_size);
    }
    at = whole_end;
    if (at < file_size) {
        // A kill cut the last record short: drop it and append after the whole ones.
        dropped_bytes_ = static_cast<std::size_t>(file_size - at);
        if (::ftruncate(fd_, static_cast<off_t>(at)) != 0 || ::fsync(fd_) != 0) {
            error = path_ + ": cannot repair the journal: " + system_reason(errno);
            return false;
        }
    }
    size_ = at;
    // write_all writes at the descriptor's own position, so it has to stand at the end of the last
    // whole record before anything is appended.
    if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) {
        error = path_ + ": cannot use the journal: " + system_reason(errno);
        return false;
    }
    return true;
}

bool run_journal::read(std::size_t k, journal_record& record, std::string& error) {
    // The pair must have a record that is already synced, since offsets_[k] is used without a
    // test. clear drops the state an earlier read may have left.
    reader_.clear();
    reader_.seekg(static_cast<std::streamoff>(offsets_[k]));
    std::uint64_t length = 0;
    if (!parse_record(reader_, record, length)) {
        const int why = buffer_->error_number();
        error = path_ + ": the record at byte " + std::to_string(offsets_[k]) + " cannot be read back" +
                (why ? " (" + system_reason(why) + ")" : ": the journal changed during the run");
        return false;
    }
    return true;
}

void run_journal::append(std::size_t k, const journal_record& record) {
    if (offsets_[k] == no_record) ++finished_count_;
    // The position the record will have once synced: with 1000 bytes in the file and 200 pending,
    // it starts at 1200. So it has to be taken before the text joins pending_.
    offsets_[k] = size_ + pending_.size();
    pending_ += record_text(record);
}

bool run_journal::sync(std::string& error) {
    if (pending_.empty()) return true;
    if (!write_all(pending_, error)) return false;
    // fdatasync may leave out the file's times but not its new length, without which the appended
    // records could not be read after a crash.
    if (::fdatasync(fd_) != 0) {
        error = path_ + ": cannot sync the journal: " + system_reason(errno);
        return false;
    }
    // Grows by exactly what pending_ held, so the positions given out by append stay right for the
    // next batch.
    size_ += pending_.size();
    pending_.clear();
    return true;
}

void run_journal::remove() {
    // Nothing is left to do after a failed lock, an earlier remove or an abandon. Below, the name
    // goes while the lock is still held, so no other run can lock this file before it is gone.
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    sync_folder_of(path_);
}

void run_journal::abandon() {
    if (fd_ < 0) return;
    // A journal that was there before this run keeps its records for a later one; only a file that
    // open created is deleted.
    if (created_) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}
