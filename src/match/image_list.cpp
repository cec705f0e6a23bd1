/*
 * Reads a list of image names separated by blanks and keeps those whose key file exists; a missing
 * key file skips its image with a message, while an unreadable list fails the call.
 */
#include "image_list.h"

#include <fstream>
#include <ostream>

#include "input_files.h"

bool read_image_list_entries(const std::string& listname, image_list& list, std::ostream& err,
                             std::string& error) {
    list = image_list();
    std::ifstream in(listname.c_str());
    if (!in.is_open()) {
        error = listname + ": cannot open the image list";
        return false;
    }
    // A list named set/list.txt gives the prefix set/, and one without a slash gives an empty
    // prefix.
    const std::string::size_type slash = listname.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : listname.substr(0, slash + 1);
    std::string token;
    while (in >> token) {
        const std::string key = key_file_path(listname, token);
        if (!file_exists(key)) {
            err << "[SKIP] Cannot find " << key << std::endl;
            list.skipped.push_back(token);
            continue;
        }
        list.images.push_back(listed_entry{token, prefix + token, key});
    }
    // The loop also ends on a read error, which must not pass for the end of the list.
    if (in.bad()) {
        error = listname + ": read error in the image list";
        return false;
    }
    return true;
}
