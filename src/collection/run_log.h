// The --log file of a run: every pair's matcher lines, in pair order. Opened
// as every output is (a regular file or nothing yet, no link followed, none of
// the run's files), and a write that fails is an error, never a shorter log.
#pragma once

#include <string>

#include "io/safe_output.h"

class run_log {
public:
    run_log() = default;
    run_log(const run_log&) = delete;
    run_log& operator=(const run_log&) = delete;
    ~run_log();

    // Creates or empties path. False, with error "<path>: cannot be the log:
    // <why>", when path is one of files or no regular file.
    bool open(const std::string& path, const run_files& files, std::string& error);
    bool is_open() const { return fd_ >= 0; }

    // Writes all of text. False, with error "<path>: cannot be written
    // (<why>)", when the system refused any of it.
    bool write(const std::string& text, std::string& error);

private:
    std::string path_;
    int fd_ = -1;
};
