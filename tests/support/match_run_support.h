// Running pellanor-match in the background and reading what a run leaves:
// shared by the one-process and the MPI end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

inline std::size_t count_of(const std::string& text, const std::regex& re) {
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// The line that closes every record of a journal.
const std::regex journal_record_end("\nend [0-9a-f]{16}\n");

// "(F from the journal, M matched now)" of the summary line.
inline std::pair<int, int> summary_counts(const std::string& err) {
    std::smatch m;
    const std::regex re("\\((\\d+) from the journal, (\\d+) matched now\\)");
    if (!std::regex_search(err, m, re)) {
        ADD_FAILURE() << "no summary in: " << err;
        return {-1, -1};
    }
    return {std::stoi(m[1]), std::stoi(m[2])};
}

// Starts a program with its output streams in files; returns its process id.
inline pid_t start_program(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                           const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Polls until ready() or the process ends; true when ready() held with the process still running.
template <typename Ready>
bool wait_while_running(pid_t pid, Ready ready) {
    for (;;) {
        if (ready()) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The wait status of the process once it has ended.
inline int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}
