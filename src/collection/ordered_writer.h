// The match file, written block by block in pair order into OUT.partial beside
// the output and renamed into place once complete, so that OUT is either the
// whole file or absent. The partial file of a killed run is overwritten by
// the next.
#pragma once

#include <fstream>
#include <string>

#include "io/match_types.h"

class ordered_match_writer {
public:
    ordered_match_writer() = default;
    ordered_match_writer(const ordered_match_writer&) = delete;
    ordered_match_writer& operator=(const ordered_match_writer&) = delete;
    ~ordered_match_writer();

    // False, with error set, when the partial file cannot be created.
    bool open(const std::string& out_path, std::string& error);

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
    std::ofstream file_;
};
