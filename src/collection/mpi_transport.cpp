/*
 * Wraps the MPI calls behind byte vectors. Sends are nonblocking and stay in the outbox until
 * complete, receives are taken only after a probe has found a message, and the broadcast polls its
 * requests with sleeps in between, leaving the core to the matching threads. The broadcast and the
 * gather are collective: every rank must call them, in the same order.
 */
#include "collection/mpi_transport.h"

#include <mpi.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

void sleep_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

void wait_politely(MPI_Request& request) {
    for (;;) {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        if (done) return;
        sleep_a_little();
    }
}

int message_size(std::size_t bytes) {
    // MPI takes its counts as int, so a longer message throws instead of being cut by the cast.
    if (bytes > static_cast<std::size_t>(INT_MAX))
        throw std::runtime_error("an MPI message of " + std::to_string(bytes) + " bytes is too large to send");
    return static_cast<int>(bytes);
}

}  // namespace

bool launched_by_mpi() {
    // Open MPI's mpirun, PMIx launchers (srun --mpi=pmix, prterun), PMI-1/2 ones (MPICH's hydra, srun --mpi=pmi2).
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
        if (std::getenv(name)) return true;
    return false;
}

mpi_session::mpi_session(int& argc, char**& argv) {
    // Without a launcher MPI is never started, and active_ stays false so that the destructor does
    // not finalize it.
    if (!launched_by_mpi()) return;
    int provided = 0;
    // Only the main thread calls MPI; the matching threads never do.
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    active_ = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

mpi_session::~mpi_session() {
    if (active_) MPI_Finalize();
}

struct mpi_outbox::pending {
    message_bytes bytes;
    MPI_Request request = MPI_REQUEST_NULL;
};

mpi_outbox::mpi_outbox() = default;

// Waits for the sends still open, so an outbox must be gone before the session calls MPI_Finalize.
mpi_outbox::~mpi_outbox() { flush(); }

void mpi_outbox::send(int rank, int tag, message_bytes bytes) {
    auto p = std::make_unique<pending>();
    // MPI reads the buffer until the send completes. The bytes and the request therefore live in a
    // heap object, whose address stays put when pending_ grows.
    p->bytes = std::move(bytes);
    MPI_Isend(p->bytes.data(), message_size(p->bytes.size()), MPI_BYTE, rank, tag, MPI_COMM_WORLD, &p->request);
    pending_.push_back(std::move(p));
}

void mpi_outbox::progress() {
    std::size_t kept = 0;
    for (auto& p : pending_) {
        int done = 0;
        MPI_Test(&p->request, &done, MPI_STATUS_IGNORE);
        // Closes the gaps in place, keeping the order. Until a send has completed, an element is
        // moved onto itself, which unique_ptr allows.
        if (!done) pending_[kept++] = std::move(p);
    }
    pending_.resize(kept);
}

void mpi_outbox::flush() {
    for (auto& p : pending_) wait_politely(p->request);
    pending_.clear();
}

bool mpi_receive_ready(int source, int tag, message_bytes& bytes, int& from) {
    int arrived = 0;
    MPI_Status status;
    MPI_Iprobe(source < 0 ? MPI_ANY_SOURCE : source, tag, MPI_COMM_WORLD, &arrived, &status);
    if (!arrived) return false;
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    bytes.resize(static_cast<std::size_t>(count));
    from = status.MPI_SOURCE;
    // Receives from the sender the probe found, not from any source, so that the message fits the
    // size just set.
    MPI_Recv(bytes.data(), count, MPI_BYTE, from, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return true;
}

void mpi_broadcast(message_bytes& bytes) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    unsigned long long size = bytes.size();
    MPI_Request request;
    // The size travels first because the other ranks must size their buffers before the second
    // broadcast.
    MPI_Ibcast(&size, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD, &request);
    wait_politely(request);
    if (rank != 0) bytes.resize(static_cast<std::size_t>(size));
    MPI_Ibcast(bytes.data(), message_size(bytes.size()), MPI_BYTE, 0, MPI_COMM_WORLD, &request);
    wait_politely(request);
}

std::vector<message_bytes> mpi_gather(const message_bytes& mine) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int my_size = message_size(mine.size());
    // Only rank 0 receives; elsewhere the vectors stay empty, the loops do nothing and the result
    // is empty.
    std::vector<int> sizes(rank == 0 ? static_cast<std::size_t>(size) : 0);
    MPI_Gather(&my_size, 1, MPI_INT, sizes.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(sizes.size());
    std::size_t total = 0;
    for (std::size_t r = 0; r < sizes.size(); ++r) {
        // Sizes 3, 5 and 2 give offsets 0, 3 and 8. Offsets are int too, hence the check.
        offsets[r] = message_size(total);
        total += static_cast<std::size_t>(sizes[r]);
    }
    message_bytes all(total);
    MPI_Gatherv(mine.data(), my_size, MPI_BYTE, all.data(), sizes.data(), offsets.data(), MPI_BYTE, 0,
                MPI_COMM_WORLD);
    std::vector<message_bytes> out;
    for (std::size_t r = 0; r < sizes.size(); ++r)
        out.emplace_back(all.begin() + offsets[r], all.begin() + offsets[r] + sizes[r]);
    return out;
}
