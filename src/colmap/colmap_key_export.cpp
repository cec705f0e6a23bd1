#include "colmap/colmap_key_export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "colmap/colmap_features.h"
#include "io/file_streams.h"
#include "io/input_files.h"
#include "io/safe_output.h"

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
std::string name_problem(const std::string& name) {
    for (char c : name)
        if (std::isspace(static_cast<unsigned char>(c))) return "holds white space, which an image list cannot";
    if (has_control_character(name)) return "holds a control character, which no list or pair file can name";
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

const char* const scratch_prefix = ".pellanor-keys-";

// Writes text into a new file at path (its folders made as needed).
bool write_whole(const fs::path& path, const std::string& text, std::string& why) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const int fd = create_temporary_file(path.string(), run_files(), why);
    if (fd < 0) return false;
    errno = 0;
    const bool written = write_fully(fd, text.data(), text.size());
    if (!written) why = system_reason(errno ? errno : EIO);
    close(fd);
    return written;
}

// A scratch folder of an export, locked while the export runs.
struct scratch_folder {
    std::string path;
    int fd = -1;
    ~scratch_folder() {
        if (fd >= 0) close(fd);
    }
};

// Removes the scratch folders that killed exports left in outdir. A scratch
// folder still locked belongs to an export in progress: then outdir is busy.
bool take_over_scratch_folders(const std::string& outdir, std::string& error) {
    std::error_code ec;
    std::vector<std::string> names;  // gathered first: the folder is not changed while it is read
    for (fs::directory_iterator it(outdir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, std::strlen(scratch_prefix), scratch_prefix) == 0) names.push_back(name);
    }
    for (const std::string& name : names) {
        const fs::path path = fs::path(outdir) / name;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // not a folder: not ours
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (free) fs::remove_all(path, ec);  // a link inside goes, never what it points to
        close(fd);
        if (!free) {
            error = outdir + ": another pellanor-colmap-keys is writing into it (" + name + ")";
            return false;
        }
    }
    return true;
}

bool make_scratch_folder(const std::string& outdir, scratch_folder& scratch, std::string& error) {
    std::string pattern = (fs::path(outdir) / (std::string(scratch_prefix) + "XXXXXX")).string();
    if (!mkdtemp(&pattern[0])) {
        error = outdir + ": cannot create a scratch folder in it: " + system_reason(errno);
        return false;
    }
    scratch.path = pattern;
    scratch.fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (scratch.fd < 0 || flock(scratch.fd, LOCK_EX) != 0 || fstat(scratch.fd, &st) != 0 || st.st_nlink == 0) {
        error = outdir + ": cannot hold the scratch folder " + pattern + ": " + system_reason(errno ? errno : ENOENT);
        return false;
    }
    return true;
}

// Why target cannot take a file of the export, or "": it must be absent or
// a regular file, not the database, and every folder on the way below outdir
// a folder (no link, which would lead out of it).
std::string target_problem(const std::string& outdir, const std::string& relative, const run_files& inputs) {
    std::string::size_type slash = 0;
    while ((slash = relative.find('/', slash)) != std::string::npos) {
        const std::string folder = outdir + "/" + relative.substr(0, slash++);
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0) break;  // made when the files move in
        if (!S_ISDIR(st.st_mode)) return folder + ": not a folder";
    }
    const std::string target = outdir + "/" + relative;
    const std::string why = output_refusal(target, inputs);
    return why.empty() ? why : target + ": " + why;
}

// The scratch folder keeps the files written, below "new" by their paths
// below outdir, apart from the old files they replace, set aside below "old"
// by number: no image name, however it is spelled, reaches the one from the
// other.
std::string new_files_in(const std::string& scratch) { return scratch + "/new"; }
std::string old_files_in(const std::string& scratch) { return scratch + "/old"; }

// Moves every written file from the scratch folder over its target. An old
// file waits in the scratch folder until every move succeeded; a failure puts
// every old file back and removes the new ones.
bool swap_into_place(const std::string& outdir, const std::string& scratch, const std::vector<std::string>& files,
                     std::string& error) {
    struct move {
        std::string target, kept;  // kept: where the old file waits ("" when there was none)
    };
    std::vector<move> done;
    std::vector<std::string> made_folders;
    const std::string written = new_files_in(scratch), old = old_files_in(scratch);
    const auto undo = [&](const std::string& why) {
        for (auto m = done.rbegin(); m != done.rend(); ++m) {
            if (m->kept.empty())
                unlink(m->target.c_str());
            else
                std::rename(m->kept.c_str(), m->target.c_str());
        }
        for (auto f = made_folders.rbegin(); f != made_folders.rend(); ++f) rmdir(f->c_str());
        error = why + "; " + outdir + " is as it was";
        return false;
    };
    if (mkdir(old.c_str(), 0700) != 0) return undo(outdir + ": cannot prepare the move: " + system_reason(errno));
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string& relative = files[k];
        const std::string target = outdir + "/" + relative;
        // Folders on the way that are not there yet, outermost first.
        for (std::string::size_type slash = 0; (slash = relative.find('/', slash)) != std::string::npos; ++slash) {
            const std::string folder = outdir + "/" + relative.substr(0, slash);
            if (mkdir(folder.c_str(), 0777) == 0)
                made_folders.push_back(folder);
            else if (errno != EEXIST)
                return undo(outdir + ": cannot create " + relative.substr(0, slash) + ": " + system_reason(errno));
        }
        move m{target, std::string()};
        struct stat st;
        if (lstat(target.c_str(), &st) == 0) {
            m.kept = old + "/" + std::to_string(k);
            if (std::rename(target.c_str(), m.kept.c_str()) != 0)
                return undo(outdir + ": cannot set " + relative + " aside: " + system_reason(errno));
        }
        if (std::rename((written + "/" + relative).c_str(), target.c_str()) != 0) {
            const int why = errno;
            if (!m.kept.empty()) std::rename(m.kept.c_str(), target.c_str());
            return undo(outdir + ": cannot move " + relative + " into place: " + system_reason(why));
        }
        done.push_back(m);
    }
    return true;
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
            error = db.path() + ": image " + std::to_string(image.image_id) + " (" +
                    colmap_message_text(image.name) + "): the name " + problem;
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
    // What the export writes must be none of the database's own files.
    run_files inputs;
    inputs.add(db.path(), "the COLMAP database");
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        inputs.add(db.path() + suffix, "a file SQLite keeps beside the COLMAP database");
    std::vector<std::string> files;  // relative to outdir, list.txt last
    for (const planned_file& p : plan) files.push_back(p.relative);
    files.push_back("list.txt");
    for (const std::string& f : files) {
        const std::string problem = target_problem(outdir, f, inputs);
        if (!problem.empty()) {
            error = problem + "; nothing was written";
            return false;
        }
    }

    const bool created_outdir = !fs::exists(outdir, ec) && fs::create_directories(outdir, ec);
    if (!fs::is_directory(outdir, ec)) {
        error = outdir + ": cannot create the output folder" + (ec ? ": " + ec.message() : std::string());
        return false;
    }
    if (!take_over_scratch_folders(outdir, error)) return false;
    scratch_folder scratch;
    if (!make_scratch_folder(outdir, scratch, error)) {
        if (!scratch.path.empty()) fs::remove_all(scratch.path, ec);
        if (created_outdir) fs::remove(outdir, ec);
        return false;
    }
    const auto give_up = [&](const std::string& message) {
        error = message;
        fs::remove_all(scratch.path, ec);
        if (created_outdir) fs::remove(outdir, ec);
        return false;
    };

    std::string why;
    const fs::path written = new_files_in(scratch.path);
    for (const planned_file& p : plan) {
        feature_set feats;
        if (!read_colmap_features(db, p.image, feats, error)) return give_up(error);
        if (!write_whole(written / p.relative, key_file_text(feats), why))
            return give_up(outdir + ": cannot write " + p.relative + ": " + why);
    }
    if (!write_whole(written / "list.txt", list_text, why))
        return give_up(outdir + ": cannot write list.txt: " + why);

    // All is written: move it into place, all of it or none.
    if (!swap_into_place(outdir, scratch.path, files, error)) return give_up(error);
    n_files = static_cast<int>(plan.size());
    fs::remove_all(scratch.path, ec);
    return true;
}
