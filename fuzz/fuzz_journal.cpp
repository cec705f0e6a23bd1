// Journal reader, on the path a resumed run takes: open (header check, scan
// and repair), read back every finished pair, check it against the images'
// keypoint counts, append one more record, and open again. The first byte
// picks the form of the file:
//   bit 0 clear  this run's header, then the remaining bytes as the records;
//        set     the remaining bytes are the whole file;
//   bit 1 set    every "end " line gets the checksum of the bytes since the
//                previous one, so that mutations inside a record reach the
//                checks behind its checksum.
// Any journal must either be refused with one line naming it, or resume so
// that each finished pair reads back as its own, and a second open after the
// append sees the same records, the same damaged ones and the new one.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "collection/journal.h"
#include "collection/match_options.h"
#include "collection/pair_selection.h"
#include "fuzz_support.h"

namespace {

// The images of the run: data/sample's list and keypoint counts, every pair.
const std::vector<std::size_t> keypoint_counts = {432, 1000, 318, 1000};

run_fingerprint fingerprint() {
    run_fingerprint f;
    // As a run on data/sample with the default settings writes it, so that journals of real runs resume.
    f.tool = std::string(match_tool_name) + " " + match_tool_version;
    f.settings = settings_fingerprint(parse_match_command_line({"list.txt", "out.txt"}).settings);
    f.images = {"cc4f9a6885489006 - adamA.jpg", "32dbe96381016c39 - bookshB.jpg", "3a800b3a1b5d8bf2 - adamB.jpg",
                "b42000669588b424 - bookshA.jpg"};
    f.pairs = "6 4af7539b23eee005";
    return f;
}

std::uint64_t fnv1a(const std::string& bytes, std::size_t from, std::size_t to) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t k = from; k < to; ++k) {
        h ^= static_cast<unsigned char>(bytes[k]);
        h *= 1099511628211ULL;
    }
    return h;
}

// Rewrites the 16 digits of each "end " line at a line start after `start`.
void sign_records(std::string& text, std::size_t start) {
    std::size_t record = start;
    for (std::size_t at = start; at < text.size();) {
        const std::size_t eol = text.find('\n', at);
        const std::size_t end = eol == std::string::npos ? text.size() : eol;
        if (end - at == 20 && text.compare(at, 4, "end ") == 0) {
            char digits[17];
            std::snprintf(digits, sizeof digits, "%016llx",
                          static_cast<unsigned long long>(fnv1a(text, record, at)));
            text.replace(at + 4, 16, digits);
            record = end + 1;
        }
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const scratch_file dir("fuzz-journal", "out.journal");
    static const run_fingerprint run = fingerprint();
    static const std::vector<image_pair> pairs = all_pairs(static_cast<int>(keypoint_counts.size()));
    const std::string& path = dir.path;

    const std::string header = journal_header(run);
    std::string text = (data[0] & 1) ? std::string() : header;
    text.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 2) sign_records(text, (data[0] & 1) ? 0 : header.size());
    {
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) std::abort();
    }

    std::vector<bool> finished(pairs.size());
    std::vector<std::uint64_t> damaged;
    std::size_t added = pairs.size();
    journal_record extra;
    {
        run_journal journal;
        std::string error;
        if (!journal.open(path, run, pairs, error)) {
            check_error(error, path);
            return 0;
        }
        if (!journal.resumed() && (journal.finished_count() || journal.dropped_bytes())) std::abort();
        damaged = journal.damaged_records();
        for (std::size_t d = 1; d < damaged.size(); ++d)
            if (damaged[d] <= damaged[d - 1]) std::abort();
        std::size_t count = 0;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            finished[k] = journal.finished(k);
            if (!finished[k]) {
                if (added == pairs.size()) added = k;
                continue;
            }
            ++count;
            journal_record r;
            if (!journal.read(k, r, error) || !(r.pair == pairs[k]) || r.note.find('\n') != std::string::npos)
                std::abort();
            const std::size_t n1 = keypoint_counts[r.pair.i], n2 = keypoint_counts[r.pair.j];
            bool in_range = true;
            for (const feature_match_track& m : r.matches)
                in_range = in_range && m.first >= 0 && static_cast<std::size_t>(m.first) < n1 && m.second >= 0 &&
                           static_cast<std::size_t>(m.second) < n2;
            error.clear();
            if (journal_record_fits(r, n1, n2, path, error) != in_range) std::abort();
            if (!in_range) check_error(error, path);
        }
        if (count != journal.finished_count()) std::abort();

        if (added < pairs.size()) {
            extra.pair = pairs[added];
            extra.n_matches = 2;
            extra.n_groups = 1;
            extra.matches = {{0, 1}, {5, 3}};
            extra.model.kind = two_view_model::fundamental;
            extra.model.colmap_config = 3;
            extra.model.n_inliers = 2;
            const double F[9] = {0.1, -2.5e-7, 3, 4, 5, 6, 7, 8, 1};
            std::copy(F, F + 9, extra.model.matrix);
            extra.note = "verified";
            extra.log = "a line\nend 0000000000000000\npair 0 1 0 0 0 0\n";
            journal.append(added, extra);
            if (!journal.sync(error)) std::abort();
        }
    }

    // Resumed again, the journal holds what the first open kept and the new record.
    run_journal journal;
    std::string error;
    if (!journal.open(path, run, pairs, error) || !journal.resumed() || journal.dropped_bytes() != 0 ||
        journal.damaged_records() != damaged)
        std::abort();
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (journal.finished(k) != (finished[k] || k == added)) std::abort();
    if (added < pairs.size()) {
        journal_record r;
        if (!journal.read(added, r, error) || !(r.pair == extra.pair) || r.n_matches != extra.n_matches ||
            r.n_groups != extra.n_groups || r.matches.size() != extra.matches.size() || r.note != extra.note ||
            r.log != extra.log || r.model.kind != extra.model.kind ||
            !std::equal(r.model.matrix, r.model.matrix + 9, extra.model.matrix) ||
            r.model.n_inliers != extra.model.n_inliers || r.model.colmap_config != extra.model.colmap_config)
            std::abort();
        for (std::size_t m = 0; m < r.matches.size(); ++m)
            if (r.matches[m].first != extra.matches[m].first || r.matches[m].second != extra.matches[m].second)
                std::abort();
    }
    return 0;
}
