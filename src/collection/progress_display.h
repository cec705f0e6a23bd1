// Progress on standard error: on a terminal one line redrawn in place, else a
// plain line every few seconds. Lines of other output go through it so that
// they do not tear the progress line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

class progress_display {
public:
    // total: pairs of the run; already_done: pairs taken from the journal.
    progress_display(std::size_t total, std::size_t already_done, std::size_t matches_done);

    // A pair finished in this run with that many matches.
    void pair_finished(std::size_t matches);
    // Redraws when due.
    void tick();
    // Writes a whole line (ending in '\n') to stream, keeping the progress line intact.
    void print(std::FILE* stream, const std::string& line);
    // Clears the progress line for good.
    void finish();

    std::size_t matches() const { return matches_; }
    std::size_t matched_now() const { return done_ - already_done_; }

private:
    std::string status() const;
    void draw();
    void clear();

    const std::size_t total_;
    const std::size_t already_done_;
    std::size_t done_;
    std::size_t matches_;
    const bool terminal_;
    bool drawn_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

// "1 h 02 min", "3 min 05 s", "42 s".
std::string format_duration(double seconds);

// Progress of one stage of work before the pairs (the retrieval's training,
// indexing, querying): "<label> 40% (12 s)", redrawn on a terminal, a plain
// line every few seconds otherwise. update() may come from any thread, one
// call at a time.
class stage_progress {
public:
    explicit stage_progress(std::string label);
    ~stage_progress() { finish(); }
    void update(std::size_t done, std::size_t total);
    // Clears the line; the time since the stage began, in seconds.
    double finish();

private:
    const std::string label_;
    const bool terminal_;
    bool drawn_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};
