// Working memory of the matcher, kept from pair to pair so that matching a
// pair allocates nothing once the buffers have grown to the pair sizes seen.
// One per thread; nothing in it carries over into a pair's result.
#pragma once

#include <vector>

#include "matcher/candidate_buffers.h"
#include "ostrel/iidyn_sparse.h"
#include "matcher/pellanor_association.h"
#include "matcher/pellanor_candidates.h"

struct matcher_workspace {
    candidate_buffers candidates;
    std::vector<payoff_entry> payoff_scratch;
    ostrel::gt::sparse_payoffs payoffs;
    ostrel::gt::sparse_dynamics_buffers dynamics;
    // A workspace of one pair only: each buffer goes as soon as its stage
    // ends (the search's before the game, the payoffs' sort once the matrix
    // is built), so that the pair's peak is that of its largest stage.
    bool one_pair = false;

    // The calling thread's own workspace.
    static matcher_workspace& of_this_thread() {
        thread_local matcher_workspace workspace;
        return workspace;
    }
};
