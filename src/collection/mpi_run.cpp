#include "collection/mpi_run.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <thread>

#include "collection/match_run.h"
#include "collection/memory_budget.h"
#include "collection/mpi_coordinator.h"
#include "collection/mpi_worker.h"
#include "collection/system_resources.h"

namespace {

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "?";
    return name;
}

}  // namespace

int run_match_on_ranks(const mpi_session& session, const match_settings& s) {
    if (session.size() == 1) return run_match(s);
    // --retrieve-only matches nothing: rank 0 chooses and writes the pairs
    // alone, and the other ranks, which have no work, end at once.
    if (s.retrieve_only) return session.rank() == 0 ? run_match(s) : 0;
    // The other ranks read the images from key files; keypoints inside a
    // database stay with one process for now. Every rank sees the same
    // command line, so every rank refuses it alike and only rank 0 says why.
    if (s.list_path.empty()) {
        if (session.rank() == 0)
            std::cerr << "[ERROR] --colmap-database without a list: images read from a database are matched in one "
                         "process; run pellanor-match without mpirun, or give the list of key files"
                      << std::endl;
        return exit_bad_input;
    }
    // Threads and memory budget are each rank's own: its CPU affinity and its machine's memory by default.
    mpi_rank_info me;
    me.cores = available_cores();
    me.host_cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    me.threads = s.threads > 0 ? s.threads : me.cores;
    me.budget_bytes = s.max_memory > 0 ? s.max_memory : default_memory_budget();
    me.pid = static_cast<std::int64_t>(getpid());
    me.host = host_name();
    const std::vector<message_bytes> gathered = mpi_gather(encode(me));
    if (session.rank() != 0)
        return run_mpi_worker(s, me.threads, me.cores, static_cast<std::size_t>(me.budget_bytes));

    std::vector<mpi_rank_info> ranks(gathered.size());
    for (std::size_t r = 0; r < gathered.size(); ++r) decode(gathered[r], ranks[r]);
    mpi_pair_engine engine(ranks);
    const int status = run_match(s, engine);
    engine.finish(status);
    return status;
}
