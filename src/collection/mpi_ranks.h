// What rank 0 says about the ranks of an MPI run: their resources on the
// run's first line, and advice when mpirun's placement wastes or crowds
// cores (by default it binds each rank to one core, or to one socket).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "collection/mpi_protocol.h"

// "rank 3 (pid 1234 on node07)".
std::string rank_name(const mpi_rank_info& info, int rank);

// "3 ranks on 2 hosts, 24 threads, memory budget 11.7 GiB per rank".
std::string ranks_resources_text(const std::vector<mpi_rank_info>& ranks);

// Lines (each ending in '\n', "" when all is well) for a host whose ranks
// run more threads than it has cores, a rank with more threads than the
// cores it may use, or a host whose ranks may use only some of its cores.
std::string core_use_advice(const std::vector<mpi_rank_info>& ranks, const char* tool_name);
