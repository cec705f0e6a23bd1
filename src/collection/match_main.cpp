// pellanor-match: matches the keypoints of a collection of images pair by
// pair on every core, resumably, and writes one match file.

#include <iostream>
#include <string>
#include <vector>

#include "collection/match_options.h"
#include "collection/match_run.h"
#include "collection/system_resources.h"
#ifdef PELLANOR_MPI
#include "collection/mpi_run.h"
#endif

int main(int argc, char** argv) {
    return_large_buffers_to_the_system();
#ifdef PELLANOR_MPI
    // Under mpirun or srun every rank parses the same command line; rank 0 alone speaks.
    const mpi_session mpi(argc, argv);
    const bool speaks = mpi.rank() == 0;
#else
    const bool speaks = true;
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    const parse_result parsed = parse_match_command_line(args);
    switch (parsed.outcome) {
    case parse_outcome::help:
        if (speaks) print_match_help(std::cout);
        return 0;
    case parse_outcome::version:
        if (speaks) std::cout << match_tool_name << " " << match_tool_version << std::endl;
        return 0;
    case parse_outcome::error:
        if (speaks)
            std::cerr << match_tool_name << ": " << parsed.error << " (see " << match_tool_name << " --help)"
                      << std::endl;
        return exit_usage;
    case parse_outcome::run:
        break;
    }
#ifdef PELLANOR_MPI
    if (mpi.active()) return run_match_on_ranks(mpi, parsed.settings);
#endif
    return run_match(parsed.settings);
}
