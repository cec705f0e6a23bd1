// Image-list reader: the names are exactly the white-space-separated words
// of the bytes, and a key path keeps every folder of the name and of the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/input_files.h"

namespace {

// The range from tab to carriage return is bytes 9 to 13, so newline, vertical tab and form feed
// separate words too. A zero byte or one above 127 belongs to a word.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string> words(const char* p, std::size_t n) {
    std::vector<std::string> out;
    std::string w;
    // One step past the last byte flushes a word that ends with the input; i == n is tested first,
    // so p[n] is never read.
    for (std::size_t i = 0; i <= n; ++i) {
        if (i == n || is_space(p[i])) {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w.push_back(p[i]);
        }
    }
    return out;
}

// Keeps the trailing slash, so a name can be appended directly: "set.v2/list.txt" gives "set.v2/",
// "list.txt" gives an empty string.
std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string listname = "set.v2/list.txt";
    std::vector<std::string> names;
    std::string error;
    const bool ok = parse_image_list(text, size, listname, names, error);
    const std::vector<std::string> expected = words(text, size);
    bool too_long = false;
    for (const std::string& w : expected) too_long = too_long || w.size() > max_list_name_length;
    // The reader must refuse exactly when some word exceeds the limit, so equal flags mean
    // disagreement; a word of just max_list_name_length bytes passes.
    if (ok == too_long) std::abort();
    if (!ok) {
        if (!names.empty() || error.rfind(listname + ": entry ", 0) != 0) std::abort();
        return 0;
    }
    if (names != expected || !error.empty()) std::abort();

    // The cap bounds the work for an input of many short words.
    for (std::size_t k = 0; k < names.size() && k < 64; ++k) {
        for (const std::string& list : {listname, std::string("list.txt"), std::string("./l.d/list")}) {
            const std::string image = folder_of(list) + names[k];
            const std::string key = key_file_path(list, names[k]);
            // Only the file name loses its extension: every folder stays.
            if (key.size() < 4 || key.compare(key.size() - 4, 4, ".key") != 0) std::abort();
            if (folder_of(key) != folder_of(image)) std::abort();
            const std::string stem = key.substr(0, key.size() - 4);
            // For "set.v2/a.jpg" the key "set.v2/a.key" has the stem "set.v2/a", leaving ".jpg"; a
            // name without an extension leaves nothing.
            if (image.compare(0, stem.size(), stem) != 0) std::abort();
            const std::string rest = image.substr(stem.size());
            if (!rest.empty() && (rest[0] != '.' || rest.find('/') != std::string::npos)) std::abort();
        }
    }
    return 0;
}
