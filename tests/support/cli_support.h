// Running the real binaries and making small fixture files for end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// A fresh empty directory, removed again when the object goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs program with args in working directory cwd, capturing both streams.
run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);

// Limits of a run: a program still running after timeout_seconds is ended
// by SIGALRM (status -1; a safeguard against a hang, not a measure of time),
// and with max_file_bytes > 0 no file it writes may grow beyond that (writes
// then fail with EFBIG, as on a full disk).
struct run_limits {
    unsigned timeout_seconds = 60;
    long max_file_bytes = 0;
};
run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const run_limits& limits);

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& dir);

// The first executable named program in a directory of PATH, "" when there is none.
std::string find_on_path(const std::string& program);

struct test_keypoint {
    float y, x, scale, ori;
    std::vector<int> descr;
};

// Writes a ".key" file: "nk D", then per keypoint "y x scale ori" and D values.
void write_key_file(const std::string& path, const std::vector<test_keypoint>& kps, int descr_size);

// The arguments after the two paths for a run with the usual settings and no filter.
std::vector<std::string> default_run_args(const std::string& list, const std::string& out);

// The key-file paths of a list's usable entries, in list order.
std::vector<std::string> list_key_paths(const std::string& list);

struct feature;
// The keypoints of every usable entry of a list (throws when one cannot be read).
std::vector<std::vector<feature>> read_list_features(const std::string& list);
