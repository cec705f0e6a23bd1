// Where library code writes its lines. Nothing on the matching path prints to
// std::cout, std::cerr or stdio directly: it writes to the sink it was given,
// so a caller can print, collect or drop each image pair's lines.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace ostrel {

class message_sink {
public:
    virtual ~message_sink() = default;
    // Progress and diagnostics; standard output for the console programs.
    virtual std::ostream& out() = 0;
    // Errors; standard error for the console programs.
    virtual std::ostream& err() = 0;
};

// std::cout and std::cerr, which stay in step with C stdio: the bytes the
// console programs have always printed, in the same order.
message_sink& console_sink();

// Keeps both channels in memory until the caller takes them.
class buffered_sink : public message_sink {
public:
    std::ostream& out() override { return out_; }
    std::ostream& err() override { return err_; }
    std::string out_text() const { return out_.str(); }
    std::string err_text() const { return err_.str(); }

private:
    std::ostringstream out_;
    std::ostringstream err_;
};

// Two streams the caller owns.
class stream_sink : public message_sink {
public:
    stream_sink(std::ostream& out, std::ostream& err) : out_(&out), err_(&err) {}
    std::ostream& out() override { return *out_; }
    std::ostream& err() override { return *err_; }

private:
    std::ostream* out_;
    std::ostream* err_;
};

// Drops everything written to it.
class discarding_sink : public message_sink {
public:
    discarding_sink() : stream_(nullptr) {}
    std::ostream& out() override { return stream_; }
    std::ostream& err() override { return stream_; }

private:
    std::ostream stream_;  // no buffer: every write is a no-op
};

// printf-style formatting onto a stream, for messages whose exact bytes were
// defined by a C format.
void print_formatted(std::ostream& os, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ostrel
