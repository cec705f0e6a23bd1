// Shared pieces of the benchmarks.
#pragma once

#include <stdexcept>
#include <streambuf>
#include <string>

#include "io/input_files.h"
#include "classic/pellanor.h"

// Swallows the matcher's console lines while it is timed.
class null_buffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// A key file of the bundled sample.
inline feature_set load_sample(const std::string& name) {
    feature_set set;
    std::string error;
    if (!read_key_file(std::string(PELLANOR_SOURCE_DIR) + "/data/sample/" + name, set, error))
        throw std::runtime_error(error);
    return set;
}
