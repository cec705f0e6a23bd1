// Run-log reader of pellanor-report. The first byte gives the image count
// (0 to 7); the rest is the log. An accepted log has one entry per pair,
// whose verdict agrees with its count; a refused one names its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "report/pair_verdicts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int n_images = data[0] % 8;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::vector<logged_pair> pairs;
    std::string error;
    if (!read_run_log_stream(in, "run.log", n_images, pairs, error)) {
        if (!pairs.empty() || error.rfind("run.log:", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (!error.empty() || pairs.size() != static_cast<std::size_t>(n_images * (n_images - 1) / 2)) std::abort();
    for (const logged_pair& p : pairs) {
        if (!p.logged && p.kind != verdict_kind::not_tried) std::abort();
        if (p.logged && p.kind != verdict_kind::failed && p.group_matches + p.grown != p.matches) std::abort();
        if (p.kind == verdict_kind::refused && p.matches != 0) std::abort();
    }
    return 0;
}
