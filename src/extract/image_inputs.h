// The images of a run: a folder's image files in name order, or the names of
// an image list, each with the key file pellanor-match will look for.
#pragma once

#include <string>
#include <vector>

struct image_job {
    std::string name;        // relative to the folder (or as listed): COLMAP's image name
    std::string image_path;  // the file to read
    std::string key_path;    // where its key file goes
};

struct image_inputs {
    bool from_folder = false;
    std::string list_path;  // the list read, or the one to write in the folder
    std::vector<image_job> jobs;
    // "<what>: <why>" of each image that cannot be taken, in name order; the
    // others are extracted all the same.
    std::vector<std::string> refused;
};

// True for the file names this tool reads as images (by extension, any case).
bool has_image_extension(const std::string& file_name);

// Collects the images of input, a folder (searched with its sub-folders; names
// starting with "." are passed over) or an image list. for_database: the names
// go into a COLMAP database, which holds names relative to the image folder
// and may hold white space; otherwise they go into a list, which cannot. False,
// with error set, when input can be neither read as a folder nor as a list.
bool collect_image_inputs(const std::string& input, bool for_database, image_inputs& inputs, std::string& error);
