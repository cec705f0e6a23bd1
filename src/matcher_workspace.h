// Working memory of the matcher, kept from pair to pair so that matching a
// pair allocates nothing once the buffers have grown to the pair sizes seen.
// One per thread; nothing in it carries over into a pair's result.
#pragma once

#include <vector>

#include "candidate_buffers.h"
#include "ostrel/iidyn_sparse.h"
#include "pellanor_association.h"
#include "pellanor_candidates.h"

struct matcher_workspace {
    candidate_buffers candidates;
    std::vector<payoff_entry> payoff_scratch;
    ostrel::gt::sparse_payoffs payoffs;
    ostrel::gt::sparse_dynamics_buffers dynamics;

    // The calling thread's own workspace.
    static matcher_workspace& of_this_thread() {
        thread_local matcher_workspace workspace;
        return workspace;
    }
};
