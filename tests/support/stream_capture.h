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

// Runs f and returns what it wrote to standard output, printf and std::cout alike.
template <class F>
std::string capture_stdout(F f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs f and returns what it wrote to std::cerr.
template <class F>
std::string capture_cerr(F f) {
    stream_capture cap(std::cerr);
    f();
    return cap.text();
}
