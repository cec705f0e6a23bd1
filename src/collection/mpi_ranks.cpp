/*
 * Builds rank 0's messages from the gathered rank infos. Both summaries group ranks by host name,
 * so ranks that report the same name count as one machine. Threads and usable cores are added up
 * per host, while the machine's own core count is not.
 */
#include "collection/mpi_ranks.h"

#include <algorithm>
#include <map>

#include "collection/match_options.h"

namespace {

std::string count_text(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* const placement_hint = "give each rank its cores, e.g. mpirun --map-by slot:PE=N, or --bind-to none";

}  // namespace

std::string rank_name(const mpi_rank_info& info, int rank) {
    return "rank " + std::to_string(rank) + " (pid " + std::to_string(info.pid) + " on " + info.host + ")";
}

std::string ranks_resources_text(const std::vector<mpi_rank_info>& ranks) {
    long long threads = 0;
    // low starts at the largest value so that the first rank replaces it.
    std::size_t low = ~std::size_t(0), high = 0;
    std::map<std::string, int> hosts;
    for (const mpi_rank_info& r : ranks) {
        threads += r.threads;
        low = std::min<std::size_t>(low, r.budget_bytes);
        high = std::max<std::size_t>(high, r.budget_bytes);
        ++hosts[r.host];
    }
    std::string text = count_text(static_cast<long long>(ranks.size()), "rank", "ranks") + " on " +
                       count_text(static_cast<long long>(hosts.size()), "host", "hosts") + ", " +
                       count_text(threads, "thread", "threads") + ", memory budget " + format_memory_size(low);
    // The range is shown only when budgets differ; equal ones give a single figure.
    if (high != low) text += " to " + format_memory_size(high);
    return text + " per rank";
}

std::string core_use_advice(const std::vector<mpi_rank_info>& ranks, const char* tool_name) {
    struct host_use {
        int ranks = 0, threads = 0, cores = 0, host_cores = 0;
    };
    // Ordered by name, so the first host concerned is the first alphabetically, not the one with
    // the lowest rank.
    std::map<std::string, host_use> hosts;
    for (const mpi_rank_info& r : ranks) {
        host_use& h = hosts[r.host];
        ++h.ranks;
        h.threads += r.threads;
        h.cores += r.cores;
        // Ranks of one host report the same machine, so the maximum is taken; a sum would count
        // its cores once per rank.
        h.host_cores = std::max(h.host_cores, r.host_cores);
    }
    std::string advice;
    // One line of each kind, for the first host or rank it concerns.
    for (const auto& h : hosts)
        if (h.second.threads > h.second.host_cores) {
            advice += std::string(tool_name) + ": the " + count_text(h.second.ranks, "rank", "ranks") + " on " +
                      h.first + " run " + count_text(h.second.threads, "thread", "threads") + " on its " +
                      count_text(h.second.host_cores, "core", "cores") + "; lower --threads\n";
            break;
        }
    // Ranks on an overcrowded host are passed over, since more cores per rank would not help
    // there. A rank with 4 threads bound to 1 core of an 8-core host gets this line if the host
    // runs at most 8 threads.
    for (std::size_t r = 0; r < ranks.size(); ++r)
        if (ranks[r].threads > ranks[r].cores && hosts[ranks[r].host].threads <= hosts[ranks[r].host].host_cores) {
            advice += std::string(tool_name) + ": " + rank_name(ranks[r], static_cast<int>(r)) + " runs " +
                      count_text(ranks[r].threads, "thread", "threads") + " on " +
                      count_text(ranks[r].cores, "core", "cores") + "; " + placement_hint + "\n";
            break;
        }
    // Two ranks with one thread and one core each on an 8-core host give 2 < 8 twice, so the line
    // says 2 of its 8 cores. Unbound ranks each count all 8, 16 together, and get no line.
    for (const auto& h : hosts)
        if (h.second.cores < h.second.host_cores && h.second.threads < h.second.host_cores) {
            advice += std::string(tool_name) + ": the " + count_text(h.second.ranks, "rank", "ranks") + " on " +
                      h.first + " may use " + std::to_string(h.second.cores) + " of its " +
                      count_text(h.second.host_cores, "core", "cores") + "; to use them all, " + placement_hint +
                      "\n";
            break;
        }
    return advice;
}
