// Rank 0 of an MPI run: the pair engine of its run_match(). It sends the
// run's setup to the other ranks, hands out blocks of the pairs left on
// demand (mpi_dispenser.h), matches blocks on its own threads as well, and
// passes every rank's results to the run in pair order, so that the journal,
// the ordered writer and the progress are those of a one-process run.
//
// Its main thread only coordinates: it polls for messages and results every
// millisecond and sleeps in between, so all of --threads match. The time it
// spends coordinating is measured and reported at the end.
#pragma once

#include <string>
#include <vector>

#include "collection/mpi_protocol.h"
#include "collection/mpi_transport.h"
#include "collection/pair_engine.h"

class mpi_pair_engine : public pair_engine {
public:
    // ranks: what every rank reported at the start, in rank order.
    explicit mpi_pair_engine(std::vector<mpi_rank_info> ranks) : ranks_(std::move(ranks)) {}

    std::string resources_text(int threads, std::size_t budget_bytes) const override;
    bool match_in_order(const pair_run& run, const ordered_pair_callbacks& callbacks) override;
    std::string summary_text() const override { return summary_; }

    // After run_match: tells the other ranks the run's exit status (and, when
    // the run stopped before matching, that there is nothing to match).
    void finish(int status);

private:
    void send_setup(const pair_run& run);

    std::vector<mpi_rank_info> ranks_;
    bool setup_sent_ = false;
    std::string summary_;
};
