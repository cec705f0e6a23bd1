/*
 * Counts finished images and their keypoints and shows the progress they make, with a rate and the
 * time left. On a terminal the status line is redrawn in place, elsewhere plain lines follow at a
 * slower pace. Calls to tick() decide by the clock whether to draw, and finish() ends drawing for
 * good.
 */
#include "extract/extract_progress.h"

#include <cmath>
#include <cstdio>

#include "collection/progress_display.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::chrono::milliseconds plain_interval(5000);
const std::chrono::milliseconds redraw_interval(200);

}  // namespace

extract_progress::extract_progress(std::size_t total, std::ostream& err, bool terminal)
    : total_(total), err_(err), terminal_(terminal), start_(clock_type::now()), last_draw_(start_) {}

double extract_progress::elapsed_seconds() const {
    return std::chrono::duration<double>(clock_type::now() - start_).count();
}

void extract_progress::image_finished(std::size_t keypoints) {
    ++done_;
    keypoints_ += keypoints;
}

std::string extract_progress::status() const {
    const double elapsed = elapsed_seconds();
    char buf[160];
    // With no images at all this gives 100 rather than dividing by zero.
    const double percent = total_ ? 100.0 * static_cast<double>(done_) / static_cast<double>(total_) : 100.0;
    int n = std::snprintf(buf, sizeof buf, "%zu/%zu images (%.0f%%), %zu keypoints", done_, total_, percent,
                          keypoints_);
    // No rate exists before the first image. With 50 of 200 done after 10 s the rate is 5.00
    // images/s and 150 / 5 = 30 s are left.
    if (done_ > 0 && elapsed > 0) {
        const double rate = static_cast<double>(done_) / elapsed;
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ", %.2f images/s, %s left", rate,
                      format_duration(static_cast<double>(total_ - done_) / rate).c_str());
    }
    return buf;
}

void extract_progress::draw() {
    if (terminal_) {
        err_ << "\r\033[K" << status() << std::flush;
        drawn_ = true;
    } else {
        err_ << status() << std::endl;
    }
    last_draw_ = clock_type::now();
}

void extract_progress::clear() {
    // Off a terminal drawn_ stays false, so no escape codes reach a log.
    if (drawn_) {
        err_ << "\r\033[K" << std::flush;
        drawn_ = false;
    }
}

void extract_progress::tick() {
    if (finished_) return;
    if (clock_type::now() >= last_draw_ + (terminal_ ? redraw_interval : plain_interval)) draw();
}

void extract_progress::print(std::ostream& stream, const std::string& line) {
    clear();
    stream << line << std::flush;
    if (terminal_ && !finished_) draw();
}

void extract_progress::finish() {
    if (finished_) return;
    clear();
    finished_ = true;
}
