// The journal of a run, beside its output: what the run is (a fingerprint of
// its inputs and settings) and every pair finished so far, so that a killed
// run started again with the same arguments matches only the pairs left.
//
// A text file: a header of fingerprint lines up to "begin", then one record
// per finished pair in the order pairs finished:
//
//   pair I J N_MATCHES N_GROUPS M LOG_BYTES
//   model none | model KIND CONFIG N_INLIERS m0 ... m8   (KIND F, H or E)
//   note TEXT   (the verification's verdict, one line; empty when it did not run)
//   M lines "first second"
//   LOG_BYTES bytes of the pair's matcher lines
//   end CHECKSUM
//
// The model's numbers are written with 17 significant digits, which read back
// as the very doubles.
//
// The checksum (16 hex digits, FNV-1a of the record up to "end") tells a
// record torn by a kill from a whole one; a torn tail is cut off on resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "growth/two_view_model.h"
#include "io/file_streams.h"
#include "io/match_types.h"
#include "io/safe_output.h"

// Everything that decides the match file of a run.
struct run_fingerprint {
    std::string tool;                 // name and version
    std::string settings;             // the matching settings, "key=value" words
    std::vector<std::string> images;  // per image: "<content hash> <calibration> <name>"
    std::string pairs;                // "<count> <hash>" of the pair list
};

struct journal_record {
    image_pair pair;
    int n_matches = 0;
    int n_groups = 0;
    match_group matches;  // the final matches
    // The verified two-view geometry the matches agree with; kind none when
    // the pair has none.
    two_view_model model;
    std::string log;   // the pair's matcher lines
    std::string note;  // one line (no line break) on the verification; "" when it did not run
};

class run_journal {
public:
    run_journal() = default;
    run_journal(const run_journal&) = delete;
    run_journal& operator=(const run_journal&) = delete;
    ~run_journal();

    // Opens the journal at path, locking it against a second run on the same
    // output. A new (or header-less) file gets the fingerprint; an existing one
    // must carry the same fingerprint, and its whole records become the
    // finished pairs (a torn last record is cut off). `pairs` is the run's
    // pair list. False, with error set to one line, when the journal belongs to
    // another run, is locked, or cannot be used. The journal is a regular file
    // or nothing yet, opened without following a link, and none of inputs.
    bool open(const std::string& path, const run_fingerprint& fingerprint, const std::vector<image_pair>& pairs,
              std::string& error, const run_files& inputs = run_files());

    bool resumed() const { return resumed_; }
    // Bytes of a torn last record cut off on resume.
    std::size_t dropped_bytes() const { return dropped_bytes_; }
    // Byte offsets of damaged records before the last whole one: skipped, and
    // their pairs matched again, while every whole record after them counts.
    const std::vector<std::uint64_t>& damaged_records() const { return damaged_; }
    std::size_t finished_count() const { return finished_count_; }
    // Whether pair k of the pair list has a record.
    bool finished(std::size_t k) const { return offsets_[k] != no_record; }

    // The record of finished pair k (one written by sync()).
    bool read(std::size_t k, journal_record& record, std::string& error);

    // Queues the record of pair k; sync() writes and flushes what is queued.
    void append(std::size_t k, const journal_record& record);
    bool sync(std::string& error);

    // After a complete run: the journal goes away.
    void remove();
    // After a failed start: removes the file too if this run created it.
    void abandon();

private:
    static constexpr std::uint64_t no_record = ~std::uint64_t(0);

    bool write_all(const std::string& bytes, std::string& error);
    bool scan_records(const std::vector<image_pair>& pairs, std::uint64_t start, std::string& error);
    // The offset of the first line from `from` on that starts a record; file_size when none.
    std::uint64_t next_record_start(std::uint64_t from, std::uint64_t file_size) const;

    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool resumed_ = false;
    std::size_t dropped_bytes_ = 0;
    std::vector<std::uint64_t> damaged_;
    std::size_t finished_count_ = 0;
    std::uint64_t size_ = 0;  // bytes written and flushed
    std::vector<std::uint64_t> offsets_;
    std::string pending_;
    // Reads through fd_ itself: the name is opened once.
    std::unique_ptr<fd_positional_buffer> buffer_;
    std::istream reader_{nullptr};
};

// Whether every match of a record names keypoints its images have (n1 and
// n2 of them): a record whose checksum holds may still not belong to these
// key files. False, with error naming the journal and the record, when not.
bool journal_record_fits(const journal_record& r, std::size_t n1, std::size_t n2, const std::string& journal_path,
                         std::string& error);

// The header lines of a fingerprint, as the journal holds them.
std::string journal_header(const run_fingerprint& fingerprint);
