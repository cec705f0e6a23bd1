// pellanor-extract: SIFT keypoints of a folder or list of images, on every
// core, as key files for pellanor-match or into a COLMAP database.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "extract/extract_options.h"
#include "extract/extract_run.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const extract_parse_result parsed = parse_extract_command_line(args);
    switch (parsed.outcome) {
    case extract_parse_outcome::help:
        print_extract_help(std::cout);
        return 0;
    case extract_parse_outcome::version:
        std::cout << extract_tool_name << " " << extract_tool_version << std::endl;
        return 0;
    case extract_parse_outcome::error:
        std::cerr << extract_tool_name << ": " << parsed.error << " (see " << extract_tool_name << " --help)"
                  << std::endl;
        return 2;
    case extract_parse_outcome::run:
        break;
    }
    return run_extract(parsed.settings, ostrel::console_sink(), isatty(STDERR_FILENO) == 1);
}
