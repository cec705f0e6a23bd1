/*
 * Gives the tests temporary directories, child processes with captured output, and small input
 * files. A run forks, sends both streams to files in a temp_dir of its own, waits for the child
 * and reads the files back before that directory is removed. Removal walks the tree through
 * list_dir. The list helpers use the program's own readers and turn their error strings into
 * exceptions.
 */
#include "cli_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "io/input_files.h"
#include <stdexcept>

// An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so it needs a writable
// buffer, and path_ is taken from it afterwards.
temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pellanor-test-XXXXXX";
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

namespace {

// Children go first because rmdir takes empty directories only. lstat does not follow links, so a
// link to a directory is unlinked and its target is left alone.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : list_dir(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

temp_dir::~temp_dir() { remove_tree(path_); }

run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    // Zeros switch both limits off; a default run_limits would bring its 60-second timeout.
    return run_program(program, args, cwd, run_limits{0, 0});
}

run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const run_limits& limits) {
    // Kept apart from cwd, so that the captured files do not show up among those the program
    // writes there.
    temp_dir capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child leaves through _exit alone: a normal return or exception would run the destructor
    // of capture and delete the directory the parent still reads.
    if (pid == 0) {
        // Opened before chdir, so that a relative TMPDIR still leads to the same files.
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (limits.max_file_bytes > 0) {
            // A write beyond the limit fails with EFBIG instead of raising SIGXFSZ.
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit size{static_cast<rlim_t>(limits.max_file_bytes), static_cast<rlim_t>(limits.max_file_bytes)};
            if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(126);
        }
        if (limits.timeout_seconds > 0) alarm(limits.timeout_seconds);  // survives the exec
        // The pointers refer to strings that live until execv replaces the process, and the list
        // must end with a null. execv does not search PATH, and a relative program path is
        // resolved after the chdir, so from cwd.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);

    run_result r;
    // Status 126 means the setup in the child failed and 127 that execv did, unless the program
    // itself returned these. Death by a signal gives -1.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path.c_str(), std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

// A file that cannot be opened gives an empty string, not an exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat looks at the link itself, so a dangling symbolic link counts as existing.
bool path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory: "/usr/bin::/bin" tries "./program"
        // second.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

// Names come in the order of readdir, which is unspecified. A directory that cannot be opened
// gives an empty list. Leaving out "." and ".." also keeps remove_tree from recursing without end.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

void write_key_file(const std::string& path, const std::vector<test_keypoint>& kps, int descr_size) {
    std::ostringstream ss;
    ss << kps.size() << " " << descr_size << "\n";
    for (const test_keypoint& k : kps) {
        ss << k.y << " " << k.x << " " << k.scale << " " << k.ori << "\n";
        for (int v : k.descr) ss << " " << v;
        ss << "\n";
    }
    write_file(path, ss.str());
}

std::vector<std::string> default_run_args(const std::string& list, const std::string& out) {
    return {list, out, "20", "10", "5", "0.7", "0.01", "0.6", "5000", "13", "0", "0", "0", "0", "3"};
}

std::vector<std::string> list_key_paths(const std::string& list) {
    std::vector<list_entry> entries;
    // Takes the reader's notes on skipped entries, which are dropped here.
    std::ostringstream skipped;
    std::string error;
    if (!read_image_list(list, entries, skipped, error)) throw std::runtime_error(error);
    std::vector<std::string> keys;
    for (const list_entry& e : entries) keys.push_back(e.key_path);
    return keys;
}

std::vector<feature_set> read_list_features(const std::string& list) {
    std::vector<feature_set> sets;
    for (const std::string& key : list_key_paths(list)) {
        // The element is added first and filled in place, so sets[i] belongs to the i-th path of
        // list_key_paths.
        sets.emplace_back();
        std::string error;
        if (!read_key_file(key, sets.back(), error)) throw std::runtime_error(error);
    }
    return sets;
}
