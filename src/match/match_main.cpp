// pellanor-match: matches the keypoints of a collection of images pair by
// pair on every core, resumably, and writes one match file.

#include <iostream>
#include <string>
#include <vector>

#include "match_options.h"
#include "match_run.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const parse_result parsed = parse_match_command_line(args);
    switch (parsed.outcome) {
    case parse_outcome::help:
        print_match_help(std::cout);
        return 0;
    case parse_outcome::version:
        std::cout << match_tool_name << " " << match_tool_version << std::endl;
        return 0;
    case parse_outcome::error:
        std::cerr << match_tool_name << ": " << parsed.error << " (see " << match_tool_name << " --help)"
                  << std::endl;
        return exit_usage;
    case parse_outcome::run:
        break;
    }
    return run_match(parsed.settings);
}
