#include "colmap/colmap_key_export.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "colmap/colmap_features.h"
#include "io/input_files.h"

namespace fs = std::filesystem;

namespace {

template <typename T>
void append_number(std::string& out, T v) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_descriptor_value(std::string& out, double v) {
    // COLMAP's descriptors are bytes: integers, written as such.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        append_number(out, static_cast<long long>(v));
    else
        append_number(out, v);
}

// What is wrong with a database image name as a path below the output folder,
// or "".
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

std::string name_problem(const std::string& name) {
    for (char c : name)
        if (std::isspace(static_cast<unsigned char>(c))) return "holds white space, which an image list cannot";
    for (char c : name)
        if (is_control(c)) return "holds a control character, which no list or pair file can name";
    if (name.front() == '/') return "is an absolute path";
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return "is not a plain relative path";
        start = slash + 1;
    }
    return std::string();
}

struct planned_file {
    colmap_image image;
    std::string relative;  // key file path relative to outdir
};

bool write_whole(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    out << text;
    out.close();
    return !out.fail();
}

}  // namespace

std::string key_file_text(const feature_set& feats) {
    std::string out;
    append_number(out, feats.size());
    out += ' ';
    append_number(out, feats.empty() ? colmap_descriptor_length : feats.front().descr.size());
    out += '\n';
    for (const feature& f : feats) {
        append_number(out, f.y);
        out += ' ';
        append_number(out, f.x);
        out += ' ';
        append_number(out, f.scale);
        out += ' ';
        append_number(out, f.ori);
        for (std::size_t d = 0; d < f.descr.size(); ++d) {
            out += d % 20 == 0 ? "\n " : " ";
            append_descriptor_value(out, f.descr[d]);
        }
        out += '\n';
    }
    return out;
}

bool export_colmap_key_files(const colmap_database& db, const std::string& outdir, int& n_files,
                             std::string& error) {
    n_files = 0;
    std::vector<colmap_image> images;
    if (!read_colmap_images(db, images, error)) return false;

    // Plan every path first: nothing is written for a database that cannot be exported whole.
    const std::string list_path = (fs::path(outdir) / "list.txt").string();
    const std::string prefix = list_path.substr(0, list_path.size() - std::string("list.txt").size());
    std::vector<planned_file> plan;
    std::map<std::string, std::string> owner;  // key path -> image name
    std::string list_text;
    for (const colmap_image& image : images) {
        const std::string problem = name_problem(image.name);
        if (!problem.empty()) {
            // The name as a line can show it: a control character as "?".
            std::string shown = image.name;
            std::replace_if(shown.begin(), shown.end(), is_control, '?');
            error = db.path() + ": image " + std::to_string(image.image_id) + " (" + shown + "): the name " + problem;
            return false;
        }
        // The very path the list's reader will look for.
        const std::string key = key_file_path(list_path, image.name);
        if (key.compare(0, prefix.size(), prefix) != 0 || key.size() <= prefix.size() + 4) {
            error = db.path() + ": image " + image.name + ": its key file would not lie in " + outdir;
            return false;
        }
        const auto taken = owner.emplace(key, image.name);
        if (!taken.second) {
            error = db.path() + ": images " + taken.first->second + " and " + image.name + " would share the key file " +
                    key;
            return false;
        }
        plan.push_back({image, key.substr(prefix.size())});
        list_text += image.name + "\n";
    }

    std::error_code ec;
    const bool created_outdir = !fs::exists(outdir, ec) && fs::create_directories(outdir, ec);
    if (!fs::is_directory(outdir, ec)) {
        error = outdir + ": cannot create the output folder";
        return false;
    }
    std::string pattern = (fs::path(outdir) / ".pellanor-keys-XXXXXX").string();
    if (!mkdtemp(&pattern[0])) {
        error = outdir + ": cannot create a scratch folder in the output folder";
        if (created_outdir) fs::remove(outdir, ec);
        return false;
    }
    const fs::path scratch = pattern;
    const auto give_up = [&](const std::string& message) {
        error = message;
        fs::remove_all(scratch, ec);
        if (created_outdir) fs::remove(outdir, ec);
        return false;
    };

    for (const planned_file& p : plan) {
        feature_set feats;
        if (!read_colmap_features(db, p.image, feats, error)) return give_up(error);
        if (!write_whole(scratch / p.relative, key_file_text(feats)))
            return give_up(outdir + ": cannot write " + p.relative);
    }
    if (!write_whole(scratch / "list.txt", list_text)) return give_up(outdir + ": cannot write list.txt");

    // All is written: move it into place.
    for (const planned_file& p : plan) {
        const fs::path target = fs::path(outdir) / p.relative;
        fs::create_directories(target.parent_path(), ec);
        fs::rename(scratch / p.relative, target, ec);
        if (ec) return give_up(outdir + ": cannot move " + p.relative + " into place: " + ec.message());
        ++n_files;
    }
    fs::rename(scratch / "list.txt", fs::path(outdir) / "list.txt", ec);
    if (ec) return give_up(outdir + ": cannot move list.txt into place: " + ec.message());
    fs::remove_all(scratch, ec);
    return true;
}
