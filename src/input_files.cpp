/*
 * Turns an image list into the paths of its existing key files, and parses one such file into a
 * feature set. The list reader builds each path from the list's folder and the token, then probes
 * it by opening it. The parser takes a single path: two header numbers, then four numbers and a
 * descriptor per keypoint, stopping at the first value that fails.
 */
#include "input_files.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <ostream>
#include <sstream>

bool file_exists(const std::string& fname) {
    std::ifstream in(fname.c_str());
    return in.is_open();
}

std::string noext(const std::string& str) {
    const std::string::size_type dot = str.rfind('.');
    return dot == std::string::npos ? str : str.substr(0, dot);
}

std::string key_file_path(const std::string& listname, const std::string& token) {
    // The slash stays in the prefix: "sets/list.txt" with token "a.jpg" gives "sets/a.key". A list
    // without a slash leaves the token as it is.
    const std::string::size_type slash = listname.rfind('/');
    const std::string prefix = slash == std::string::npos ? std::string() : listname.substr(0, slash + 1);
    return noext(prefix + token) + ".key";
}

std::vector<std::string> read_image_list(const std::string& listname, std::ostream& err) {
    std::vector<std::string> fnames;
    std::ifstream list(listname.c_str());
    std::string token;
    while (list >> token) {
        const std::string key = key_file_path(listname, token);
        if (file_exists(key))
            fnames.push_back(key);
        else
            err << "[SKIP] Cannot find " << key << std::endl;
    }
    return fnames;
}

namespace {

// Always returns false, so a caller can report and leave in one statement; clearing feats drops
// the keypoints read before the fault.
bool fail(const std::string& path, const std::string& what, std::string& error, feature_set& feats) {
    error = path + ": " + what;
    feats.clear();
    return false;
}

std::string keypoint_problem(long k, const std::string& what) {
    std::ostringstream ss;
    ss << "keypoint " << k << ": " << what;
    return ss.str();
}

}  // namespace

bool read_key_file(const std::string& path, feature_set& feats, std::string& error) {
    feats.clear();
    std::ifstream in(path.c_str());
    if (!in.is_open()) return fail(path, "cannot open the key file", error, feats);

    long nk = 0;
    long descr_size = 0;
    if (!(in >> nk)) return fail(path, "missing or non-numeric keypoint count in the header", error, feats);
    if (!(in >> descr_size)) return fail(path, "missing or non-numeric descriptor length in the header", error, feats);
    if (nk < 0) return fail(path, "negative keypoint count in the header", error, feats);
    // f.index is an int, so every k below nk must fit in one.
    if (nk > INT_MAX) return fail(path, "keypoint count in the header is too large", error, feats);
    if (descr_size < 0) return fail(path, "negative descriptor length in the header", error, feats);
    // A header of "0 0" passes and gives an empty set with success.
    if (descr_size == 0 && nk > 0) return fail(path, "descriptor length 0 in the header", error, feats);

    // The count is still unproven here, so at most 1048576 entries are reserved up front; a longer
    // file grows the vector as it is read.
    feats.reserve(static_cast<std::size_t>(std::min<long>(nk, 1 << 20)));
    for (long k = 0; k < nk; ++k) {
        feature f;
        // The file stores y before x.
        if (!(in >> f.y >> f.x >> f.scale >> f.ori))
            return fail(path, keypoint_problem(k, "missing or malformed position, scale or orientation"), error,
                        feats);
        f.descr.resize(static_cast<std::size_t>(descr_size), 0.0);
        for (long d = 0; d < descr_size; ++d) {
            if (!(in >> f.descr[d])) {
                std::ostringstream what;
                what << "missing or malformed descriptor value " << d << " of " << descr_size;
                return fail(path, keypoint_problem(k, what.str()), error, feats);
            }
        }
        f.index = static_cast<int>(k);
        feats.push_back(f);
    }
    return true;
}
