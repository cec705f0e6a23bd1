// pellanor-match as one rank of an MPI job (mpirun, srun): rank 0 runs the
// run as on one machine with the pairs spread over every rank
// (mpi_coordinator.h); the other ranks match for it (mpi_worker.h). A job of
// one rank is a one-process run.
#pragma once

#include "collection/match_options.h"
#include "collection/mpi_transport.h"

// Exit status of this rank; every rank returns rank 0's.
int run_match_on_ranks(const mpi_session& session, const match_settings& settings);
