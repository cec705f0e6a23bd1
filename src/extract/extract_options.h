// The command line of pellanor-extract: every option, its default, its check
// and the help text.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

extern const char* const extract_tool_name;
extern const char* const extract_tool_version;

struct extract_settings {
    std::string input;  // an image folder or an image list

    // Detection (OpenCV's SIFT).
    int max_features = 8000;
    int max_image_size = 3200;  // longest side the detector sees; larger images are shrunk first
    // OpenCV's contrast threshold. 0.02 keeps the extrema whose difference of
    // Gaussians reaches 0.02 / 3 of the grey range, COLMAP's default peak
    // threshold (OpenCV's own default, 0.04, keeps half as steep ones only).
    double contrast_threshold = 0.02;
    double edge_threshold = 10;
    // RootSIFT (Arandjelovic and Zisserman 2012), as COLMAP's extractor
    // normalises by default: L2 distances between such descriptors are the
    // Hellinger distances between the plain ones.
    bool root_sift = true;

    // Turn the image as its EXIF orientation says before detecting: the
    // keypoints are then in the image as a viewer shows it. Unset, key files
    // take the turned image and a COLMAP database the image as stored, since
    // COLMAP 3.8 reads the pixels as stored (measured: a JPEG tagged with a
    // quarter turn gets a camera of its stored width and height), and the
    // mapper's colours and COLMAP's dense tools read them so.
    enum class orientation { automatic, honoured, ignored };
    orientation exif_orientation = orientation::automatic;

    // Images above this many pixels are refused before they are decoded.
    long long max_pixels = 250000000;

    std::string colmap_database;  // write into this new database instead of key files
    bool overwrite = false;       // replace an existing database

    int threads = 0;             // 0: every core the process may use
    std::size_t max_memory = 0;  // 0: half the memory
};

enum class extract_parse_outcome { run, help, version, error };

struct extract_parse_result {
    extract_parse_outcome outcome = extract_parse_outcome::error;
    extract_settings settings;
    std::string error;  // "<what>: <why>" when outcome is error
};

extract_parse_result parse_extract_command_line(const std::vector<std::string>& args);

void print_extract_help(std::ostream& os);
