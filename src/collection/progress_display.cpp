/*
 * Shows progress on standard error in one of two forms, chosen at construction by isatty: a line
 * redrawn in place on a terminal, or full lines at a longer interval elsewhere. The pair display
 * gathers counts through pair_finished, and tick draws them when due; print erases the line,
 * writes other output and draws again. drawn_ records whether a line is on screen, so nothing is
 * erased when there is none. After finish, neither class draws again.
 */
#include "collection/progress_display.h"

#include <unistd.h>

#include <cmath>
#include <utility>

namespace {

using clock_type = std::chrono::steady_clock;

// A plain line this often when standard error is not a terminal; a redraw
// this often on a terminal.
const std::chrono::milliseconds plain_interval(5000);
const std::chrono::milliseconds redraw_interval(200);

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

std::string format_duration(double seconds) {
    // The negated test also catches NaN, and the upper bound keeps lround in range when a very low
    // rate gives a huge estimate.
    if (!(seconds >= 0) || seconds > 1e9) return "?";
    // Rounding comes before the unit is chosen, so 59.6 becomes 60 and prints as "1 min 00 s";
    // 3725 prints as "1 h 02 min".
    const long s = std::lround(seconds);
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, (s / 60) % 60);
    else if (s >= 60)
        std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld s", s);
    return buf;
}

progress_display::progress_display(std::size_t total, std::size_t already_done, std::size_t matches_done)
    : total_(total),
      already_done_(already_done),
      done_(already_done),
      matches_(matches_done),
      terminal_(isatty(STDERR_FILENO) == 1),
      start_(clock_type::now()),
      last_draw_(start_) {}

void progress_display::pair_finished(std::size_t matches) {
    ++done_;
    matches_ += matches;
}

std::string progress_display::status() const {
    const double elapsed = seconds_between(start_, clock_type::now());
    // Pairs from the journal count towards the percentage but not the rate. With 100 in total, 40
    // already done, 50 done by now and 20 s elapsed, the rate is 10 / 20 = 0.5 pairs/s, so 50 /
    // 0.5 = 100 s are left.
    const std::size_t now = done_ - already_done_;
    char buf[160];
    const double percent = total_ ? 100.0 * static_cast<double>(done_) / static_cast<double>(total_) : 100.0;
    int n = std::snprintf(buf, sizeof buf, "%zu/%zu pairs (%.0f%%), %zu matches", done_, total_, percent, matches_);
    if (now > 0 && elapsed > 0) {
        const double rate = static_cast<double>(now) / elapsed;
        const double left = static_cast<double>(total_ - done_) / rate;
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ", %.2f pairs/s, %s left", rate,
                      format_duration(left).c_str());
    }
    return buf;
}

void progress_display::draw() {
    if (terminal_) {
        std::fprintf(stderr, "\r\033[K%s", status().c_str());
        drawn_ = true;
    } else {
        std::fprintf(stderr, "%s\n", status().c_str());
    }
    std::fflush(stderr);
    last_draw_ = clock_type::now();
}

void progress_display::clear() {
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

void progress_display::tick() {
    if (finished_) return;
    const auto due = last_draw_ + (terminal_ ? redraw_interval : plain_interval);
    if (clock_type::now() >= due) draw();
}

// The stream is flushed before the redraw, so a buffered line cannot come out after the progress
// line. Without a terminal nothing is redrawn here, and tick alone sets the pace.
void progress_display::print(std::FILE* stream, const std::string& line) {
    clear();
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
    if (terminal_ && !finished_) draw();
}

void progress_display::finish() {
    if (finished_) return;
    clear();
    finished_ = true;
}

stage_progress::stage_progress(std::string label)
    : label_(std::move(label)), terminal_(isatty(STDERR_FILENO) == 1), start_(clock_type::now()), last_draw_(start_) {}

void stage_progress::update(std::size_t done, std::size_t total) {
    if (finished_) return;
    const auto now = clock_type::now();
    if (now < last_draw_ + (terminal_ ? redraw_interval : plain_interval)) return;
    last_draw_ = now;
    const double percent = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, " %.0f%% (%s)", percent, format_duration(seconds_between(start_, now)).c_str());
    if (terminal_) {
        std::fprintf(stderr, "\r\033[K%s%s", label_.c_str(), buf);
        drawn_ = true;
    } else {
        std::fprintf(stderr, "%s%s\n", label_.c_str(), buf);
    }
    std::fflush(stderr);
}

double stage_progress::finish() {
    // The destructor calls this too; a repeated call erases nothing and just measures the time
    // again.
    if (!finished_) {
        finished_ = true;
        if (drawn_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
    }
    return seconds_between(start_, clock_type::now());
}
