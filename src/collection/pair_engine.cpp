#include "collection/pair_engine.h"

#include "collection/scheduler.h"

std::string thread_pair_engine::resources_text(int threads, std::size_t budget_bytes) const {
    return std::to_string(threads) + (threads == 1 ? " thread" : " threads") + ", memory budget " +
           format_memory_size(budget_bytes);
}

bool thread_pair_engine::match_in_order(const pair_run& run, const ordered_pair_callbacks& callbacks) {
    ordered_jobs<pair_outcome> jobs;
    jobs.count = run.todo.size();
    jobs.threads = run.threads;
    jobs.window = run.window;
    jobs.work = [&](std::size_t t) { return run.match_pair(run.pairs[run.todo[t]]); };
    // Stays empty when the caller gave none: a wrapper would look set and throw when called.
    if (callbacks.finished)
        jobs.finished = [&](std::size_t t, const pair_outcome& o) { callbacks.finished(run.todo[t], o); };
    jobs.batch_done = callbacks.batch_done;
    jobs.deliver = [&](std::size_t t, pair_outcome& o) { callbacks.deliver(run.todo[t], o); };
    jobs.tick = callbacks.tick;
    jobs.stop_requested = callbacks.stop_requested;
    return run_ordered_jobs(jobs);
}
