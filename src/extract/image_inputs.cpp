/*
 * Turns an input path into extraction jobs plus a readable reason for each name it turns away.
 * collect_image_inputs gets the names from a folder walk or from a list file, and both kinds then
 * go through the same loop: paths are derived from list_path, then the name itself, repeats and
 * key-file clashes are tested in that order. A name that fails one test is recorded in refused and
 * skipped, so the return value speaks for the input as a whole, not for single images.
 */
#include "extract/image_inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "io/file_streams.h"
#include "io/input_files.h"

namespace fs = std::filesystem;

namespace {

const char* const image_extensions[] = {"jpg", "jpeg", "jpe", "png", "tif", "tiff", "bmp",
                                        "webp", "pgm", "ppm", "pnm", "pbm", "jp2"};

// Returns an empty string for a usable name. Control characters are tested first, so a tab counts
// as one in both modes, while a plain space is refused for a list and accepted for a database.
std::string name_problem(const std::string& name, bool for_database) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "the name holds a control character, which no list or database can name";
    if (!for_database)
        for (char c : name)
            if (std::isspace(static_cast<unsigned char>(c))) return "the name holds white space, which a list cannot";
    if (for_database && !name.empty() && name[0] == '/')
        return "an absolute name, which a COLMAP database cannot hold (its names are relative to the image folder)";
    return std::string();
}

// Names below folder, relative to it with "/" between parts, in byte order.
bool scan_folder(const std::string& folder, std::vector<std::string>& names, std::string& error) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    if (ec) {
        error = folder + ": cannot be read (" + ec.message() + ")";
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            error = folder + ": cannot be read (" + ec.message() + ")";
            return false;
        }
        const std::string leaf = it->path().filename().string();
        if (!leaf.empty() && leaf[0] == '.') {
            // The dot test looks at the leaf alone, so without this the walk would go on into a
            // hidden folder and take .cache/a.jpg by its leaf a.jpg.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        // A folder called old.png is no image, but the walk still descends into it.
        if (it->is_directory(ec) || !has_image_extension(leaf)) continue;
        // Lexically: a linked image keeps its own name (and its key file stays in the folder).
        names.push_back(it->path().lexically_relative(folder).generic_string());
    }
    // Directory iteration has no set order; sorting makes it repeatable which of two clashing
    // images keeps its key file.
    std::sort(names.begin(), names.end());
    return true;
}

bool read_list_names(const std::string& list, std::vector<std::string>& names, std::string& error) {
    bool not_regular = false;
    int error_number = 0;
    off_t size = 0;
    const int fd = open_regular_file(list, not_regular, error_number, size);
    if (fd < 0) {
        error = list + ": " + (not_regular ? "not a regular file" : "cannot be read (" + system_reason(error_number) + ")");
        return false;
    }
    std::string text;
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    // close may change errno, so the reason for a failed read is saved first.
    const int read_errno = errno;
    close(fd);
    if (n < 0) {
        error = list + ": cannot be read (" + system_reason(read_errno) + ")";
        return false;
    }
    return parse_image_list(text.data(), text.size(), list, names, error);
}

}  // namespace

bool has_image_extension(const std::string& file_name) {
    const std::string::size_type dot = file_name.rfind('.');
    // A leading dot marks a hidden name, not an extension: .jpg fails, a.b.JPG gives jpg and
    // passes, and a trailing dot leaves an empty extension that matches nothing.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = file_name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* e : image_extensions)
        if (ext == e) return true;
    return false;
}

bool collect_image_inputs(const std::string& input, bool for_database, image_inputs& inputs, std::string& error) {
    inputs = image_inputs();
    struct stat st;
    if (stat(input.c_str(), &st) != 0) {
        error = input + ": cannot be read (" + system_reason(errno) + ")";
        return false;
    }
    std::vector<std::string> names;
    if (S_ISDIR(st.st_mode)) {
        inputs.from_folder = true;
        std::string folder = input;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        inputs.list_path = folder + "/list.txt";
        if (!scan_folder(folder, names, error)) return false;
    } else {
        inputs.list_path = input;
        if (!read_list_names(input, names, error)) return false;
    }

    std::map<std::string, std::string> key_owner;  // key path -> image name
    std::set<std::string> seen;
    for (const std::string& name : names) {
        image_job job;
        job.name = name;
        job.image_path = listed_image_path(inputs.list_path, name, list_names::absolute_as_given);
        job.key_path = key_file_path(inputs.list_path, name, list_names::absolute_as_given);
        const std::string problem = name_problem(name, for_database);
        // Refusals show a copy with ? for each control character, so a line break in a file name
        // cannot split the message.
        std::string shown = name;
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        if (!problem.empty()) {
            // Cuts the raw name off the end of the path and puts the shown one there, which relies
            // on image_path ending in name unaltered.
            inputs.refused.push_back(job.image_path.substr(0, job.image_path.size() - name.size()) + shown + ": " +
                                     problem);
            continue;
        }
        if (!seen.insert(name).second) {
            inputs.refused.push_back(job.image_path + ": listed twice");
            continue;
        }
        if (!for_database) {
            if (job.key_path == job.image_path) {
                inputs.refused.push_back(job.image_path + ": its key file would replace the image itself");
                continue;
            }
            // emplace leaves an existing entry alone, so the earlier image keeps the key path and
            // the later one is refused, with the earlier one's path in the message.
            const auto taken = key_owner.emplace(job.key_path, job.image_path);
            if (!taken.second) {
                inputs.refused.push_back(job.image_path + ": shares its key file " + job.key_path + " with " +
                                         taken.first->second);
                continue;
            }
        }
        inputs.jobs.push_back(job);
    }
    return true;
}
