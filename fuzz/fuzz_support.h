// What the fuzz targets that write a file per input share: a scratch folder
// with that file in it, and the check of the error contract.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A fresh folder under the temporary directory ("<tag>-XXXXXX") holding the
// file `path`; removed with everything in it when the target ends.
struct scratch_file {
    std::string folder, path;
    scratch_file(const char* tag, const char* name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
        if (!::mkdtemp(&pattern[0])) std::abort();
        folder = pattern;
        path = folder + "/" + name;
    }
    ~scratch_file() { std::filesystem::remove_all(folder); }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
};

// A refusal is one line that names the file.
inline void check_error(const std::string& error, const std::string& path) {
    if (error.rfind(path + ": ", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
}
