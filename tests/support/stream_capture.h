// Capturing what code under test writes to the standard streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>

// Captures one C++ stream (std::cout, std::cerr, ...) for the lifetime of the object.
class stream_capture {
public:
    explicit stream_capture(std::ostream& s) : stream_(s), old_(s.rdbuf(buf_.rdbuf())) {}
    ~stream_capture() { stream_.rdbuf(old_); }
    stream_capture(const stream_capture&) = delete;
    stream_capture& operator=(const stream_capture&) = delete;
    std::string text() const { return buf_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buf_;
    std::streambuf* old_;
};

// Captures standard output itself, printf and std::cout alike, for the
// lifetime of the object; text() ends the capture and may be called once.
class stdout_capture {
public:
    stdout_capture() {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
    }
    ~stdout_capture() {
        if (!done_) text();
    }
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;
    std::string text() {
        std::fflush(stdout);
        done_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool done_ = false;
};

// Runs f and returns what it wrote to standard output.
template <class F>
std::string capture_stdout(F f) {
    stdout_capture cap;
    f();
    return cap.text();
}

// Runs f and returns what it wrote to std::cerr.
template <class F>
std::string capture_cerr(F f) {
    stream_capture cap(std::cerr);
    f();
    return cap.text();
}
