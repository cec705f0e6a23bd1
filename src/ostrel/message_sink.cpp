/*
 * Provides one shared sink over the standard streams, and a printf-style writer that formats a
 * message in memory before sending its bytes to the given stream.
 */
#include "ostrel/message_sink.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <vector>

namespace ostrel {

namespace {

class console_message_sink : public message_sink {
public:
    std::ostream& out() override { return std::cout; }
    std::ostream& err() override { return std::cerr; }
};

}  // namespace

message_sink& console_sink() {
    static console_message_sink sink;  // stateless: it only names the two streams
    return sink;
}

void print_formatted(std::ostream& os, const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass for a long message needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // length leaves out the terminating null: 255 characters still fit in small, 256 need the
    // second pass.
    if (static_cast<std::size_t>(length) < sizeof small) {
        os.write(small, length);
    } else {
        std::vector<char> large(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        os.write(large.data(), length);
    }
    va_end(again);
}

}  // namespace ostrel
