// The little of MPI that pellanor-match uses, behind plain C++: the session,
// non-blocking sends that keep their bytes alive, a probe-and-receive of whole
// messages, and a broadcast and a gather of byte strings. Waiting is done by
// testing and sleeping a millisecond, not by MPI's spinning waits, so that a
// rank that waits (for rank 0 reading the inputs, say) leaves its cores to the
// matching threads beside it. Only the calling (main) thread of a rank calls MPI.
#pragma once

#include <memory>
#include <vector>

#include "collection/mpi_protocol.h"

// Whether this process was started by an MPI launcher (mpirun, mpiexec,
// srun): only then does it take part in an MPI job.
bool launched_by_mpi();

class mpi_session {
public:
    // Initialises MPI when launched_by_mpi(); otherwise does nothing.
    mpi_session(int& argc, char**& argv);
    ~mpi_session();  // finalises
    mpi_session(const mpi_session&) = delete;
    mpi_session& operator=(const mpi_session&) = delete;

    bool active() const { return active_; }
    int rank() const { return rank_; }
    int size() const { return size_; }

private:
    bool active_ = false;
    int rank_ = 0;
    int size_ = 1;
};

enum mpi_tag { tag_report = 101, tag_order = 102 };

// Sends that return at once; the bytes are kept until MPI is done with them.
// Two ranks that send to each other at the same time cannot block each other.
class mpi_outbox {
public:
    mpi_outbox();
    ~mpi_outbox();  // waits for every send
    mpi_outbox(const mpi_outbox&) = delete;
    mpi_outbox& operator=(const mpi_outbox&) = delete;

    void send(int rank, int tag, message_bytes bytes);
    // Forgets the sends that are done.
    void progress();
    // Waits until every send is done.
    void flush();

private:
    struct pending;
    std::vector<std::unique_ptr<pending>> pending_;
};

// Receives a whole message of `tag` from `source` (-1: any rank) if one has
// arrived; from gets its sender.
bool mpi_receive_ready(int source, int tag, message_bytes& bytes, int& from);

// Rank 0's bytes, on every rank.
void mpi_broadcast(message_bytes& bytes);

// Every rank's bytes, in rank order, on rank 0 (empty elsewhere).
std::vector<message_bytes> mpi_gather(const message_bytes& mine);
