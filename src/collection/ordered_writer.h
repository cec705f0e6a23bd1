// The match file, written block by block in pair order into OUT.partial beside
// the output and renamed into place once complete, so that OUT is either the
// whole file or absent. OUT must be absent or a regular file; OUT.partial is
// created afresh by each run (what a killed run left there is removed by name,
// never opened), and neither may be a file the run reads.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "io/file_streams.h"
#include "io/match_types.h"
#include "io/safe_output.h"

class ordered_match_writer {
public:
    ordered_match_writer() = default;
    ordered_match_writer(const ordered_match_writer&) = delete;
    ordered_match_writer& operator=(const ordered_match_writer&) = delete;
    ~ordered_match_writer();

    // False, with error set, when OUT cannot be replaced or the partial file
    // cannot be created.
    bool open(const std::string& out_path, const run_files& inputs, std::string& error);

    // Pairs must come in increasing order.
    void write(const image_pair& pair, const match_group& matches);

    // Flushes, syncs and renames the file into place. False, leaving no file
    // behind, when any of it failed.
    bool commit(std::string& error);

    // Removes the partial file.
    void abandon();

    const std::string& partial_path() const { return partial_; }

private:
    std::string out_;
    std::string partial_;
    const run_files* inputs_ = nullptr;
    int fd_ = -1;
    std::unique_ptr<fd_output_buffer> buffer_;
    std::unique_ptr<std::ostream> file_;
};
