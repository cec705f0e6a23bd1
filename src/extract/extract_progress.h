// Progress of an extraction, in the style of pellanor-match's: on a terminal
// one line redrawn in place, else a plain line every few seconds; other lines
// go through it so that they do not tear the progress line.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

class extract_progress {
public:
    extract_progress(std::size_t total, std::ostream& err, bool terminal);

    void image_finished(std::size_t keypoints);
    void tick();
    // A whole line (ending in '\n') on stream, the progress line kept intact.
    void print(std::ostream& stream, const std::string& line);
    void finish();

    std::size_t done() const { return done_; }
    std::size_t keypoints() const { return keypoints_; }
    double elapsed_seconds() const;

private:
    std::string status() const;
    void draw();
    void clear();

    const std::size_t total_;
    std::ostream& err_;
    const bool terminal_;
    std::size_t done_ = 0;
    std::size_t keypoints_ = 0;
    bool drawn_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};
