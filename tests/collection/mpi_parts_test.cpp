// The parts of the MPI run that hold no MPI, in every build: the messages
// between the ranks, rank 0's share-out of blocks and a rank's matching
// threads. mpirun itself is tested in tests/collection/mpi/ (MPI builds).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collection/mpi_dispenser.h"
#include "collection/mpi_protocol.h"
#include "collection/mpi_rank_pool.h"
#include "collection/mpi_ranks.h"

namespace {

// Builds the result the tests feed to the messages and the pool. n_matches follows from the list,
// n_groups is a fixed 3, and the model and note keep their defaults unless the caller sets them
// afterwards.
pair_outcome outcome_of(int i, int j, std::vector<std::pair<int, int>> matches, std::string log, std::string errors,
                        bool refused) {
    pair_outcome o;
    o.record.pair = image_pair{i, j};
    o.record.n_matches = static_cast<int>(matches.size());
    o.record.n_groups = 3;
    for (const auto& m : matches) o.record.matches.emplace_back(m.first, m.second);
    o.record.log = std::move(log);
    o.errors = std::move(errors);
    o.refused = refused;
    return o;
}

// Checks every field one by one, so a failure names the field that differs. Doubles are compared
// with ==, not with a tolerance, because a message has to bring back the same value.
void expect_same(const pair_outcome& a, const pair_outcome& b) {
    EXPECT_EQ(a.record.pair, b.record.pair);
    EXPECT_EQ(a.record.n_matches, b.record.n_matches);
    EXPECT_EQ(a.record.n_groups, b.record.n_groups);
    // The loop below indexes both lists by a's size, so a different size ends the helper here
    // instead of reading past b's end.
    ASSERT_EQ(a.record.matches.size(), b.record.matches.size());
    for (std::size_t m = 0; m < a.record.matches.size(); ++m) {
        EXPECT_EQ(a.record.matches[m].first, b.record.matches[m].first);
        EXPECT_EQ(a.record.matches[m].second, b.record.matches[m].second);
    }
    EXPECT_EQ(a.record.model.kind, b.record.model.kind);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(a.record.model.matrix[k], b.record.model.matrix[k]);
    EXPECT_EQ(a.record.model.colmap_config, b.record.model.colmap_config);
    EXPECT_EQ(a.record.model.n_inliers, b.record.model.n_inliers);
    EXPECT_EQ(a.record.log, b.record.log);
    EXPECT_EQ(a.record.note, b.record.note);
    EXPECT_EQ(a.errors, b.errors);
    EXPECT_EQ(a.refused, b.refused);
}

// Every prefix of a whole message is refused, and so is one byte more.
template <typename Message>
void expect_only_whole_messages_decode(const message_bytes& bytes, const char* what) {
    // n runs from 0, the empty message, to one byte short of the whole. Each length gets a fresh
    // Message, so nothing decoded earlier can influence the answer.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        Message m;
        EXPECT_FALSE(decode(message_bytes(bytes.begin(), bytes.begin() + n), m)) << what << ": " << n << " bytes";
    }
    // The whole message is still in front, so decode must check that it used up its input, not
    // merely that it found enough.
    message_bytes longer = bytes;
    longer.push_back('\0');
    Message m;
    EXPECT_FALSE(decode(longer, m)) << what << ": a byte too many";
}

}  // namespace

TEST(MpiMessages, EveryKindReadsBackExactly) {
    mpi_rank_info info;
    info.threads = 12;
    info.cores = 8;
    info.host_cores = 64;
    // This is above 32 bits on purpose: cut to 32 bits, 5 << 32 would come back as 0.
    info.budget_bytes = 5ULL << 32;
    info.pid = 4242;
    info.host = "node-07";
    mpi_rank_info info_back;
    ASSERT_TRUE(decode(encode(info), info_back));
    EXPECT_EQ(info_back.threads, 12);
    EXPECT_EQ(info_back.cores, 8);
    EXPECT_EQ(info_back.host_cores, 64);
    EXPECT_EQ(info_back.budget_bytes, 5ULL << 32);
    EXPECT_EQ(info_back.pid, 4242);
    EXPECT_EQ(info_back.host, "node-07");

    mpi_setup setup;
    setup.status = 0;
    setup.settings = "max-groups=20 seed=1";
    // The space and the empty path in the middle must neither split a path nor shift those after
    // it. The lists below hold one entry per path, in the same order.
    setup.key_paths = {"a/b c.key", "", "x.key"};
    // The second hash fills all 64 bits; a 32-bit field would keep only 0x76543210.
    setup.content_hashes = {1, 0xfedcba9876543210ULL, 3};
    // The last matrix needs full doubles: 0.1 changes when rounded to a float, and 1e300 does not
    // fit in one.
    setup.calibrations = {{{1200, 0, 320, 0, 1200, 240, 0, 0, 1}}, {{1, 0, 0, 0, 1, 0, 0, 0, 1}},
                          {{0.1, -0.0, 1e300, 2, 3, 4, 5, 6, 7}}};
    setup.calibration_known = {true, false, true};
    mpi_setup setup_back;
    ASSERT_TRUE(decode(encode(setup), setup_back));
    EXPECT_EQ(setup_back.status, 0);
    EXPECT_EQ(setup_back.settings, setup.settings);
    EXPECT_EQ(setup_back.key_paths, setup.key_paths);
    EXPECT_EQ(setup_back.content_hashes, setup.content_hashes);
    EXPECT_EQ(setup_back.calibrations, setup.calibrations);
    EXPECT_EQ(setup_back.calibration_known, setup.calibration_known);

    // Results with matches, lines of any bytes, errors, a refused pair and an empty one.
    mpi_report report;
    // interrupted stays false here, while error_report below sets it and leaves wants_work false,
    // so mixing up those two flags shows.
    report.wants_work = true;
    report.finished = true;
    report.error = "";
    report.peak_memory = 123456789;
    report.free_threads = 3;
    // 2147483647 is the largest 32-bit int. The results are numbered 7 and then 2, so they must
    // come back in the order sent, not sorted by number.
    report.results.emplace_back(7, outcome_of(0, 9, {{1, 2}, {3, 4}, {2147483647, 0}}, "line\n\0bytes\n",
                                              "[ERROR] x: y\n", false));
    // The verified geometry and the verdict travel with the matches.
    two_view_model& model = report.results.back().second.record.model;
    model.kind = two_view_model::homography;
    // Each place gets its own value, from 1/3 at k = 0 to 1/11 at k = 8, so swapped entries show.
    // Fractions such as 1/3 also change if they pass through a float.
    for (int k = 0; k < 9; ++k) model.matrix[k] = k == 4 ? -0.0 : 1.0 / (k + 3);
    model.colmap_config = two_view_model::planar_or_panoramic;
    model.n_inliers = 104;
    report.results.back().second.record.note = "verified by a homography: 104 of 110 group matches agree";
    // Appending may reallocate results and leave the reference model dangling, so the first
    // result's geometry is filled in before this, and model is not used after it.
    report.results.emplace_back(2, outcome_of(0, 3, {}, "", "", true));
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and hold only "a".
    report.results.back().second.record.log = std::string("a\0b", 3);
    mpi_report report_back;
    ASSERT_TRUE(decode(encode(report), report_back));
    EXPECT_TRUE(report_back.wants_work);
    EXPECT_FALSE(report_back.interrupted);
    EXPECT_TRUE(report_back.finished);
    EXPECT_EQ(report_back.peak_memory, 123456789u);
    EXPECT_EQ(report_back.free_threads, 3u);
    ASSERT_EQ(report_back.results.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(report_back.results[r].first, report.results[r].first);
        expect_same(report_back.results[r].second, report.results[r].second);
    }
    mpi_report error_report;
    error_report.interrupted = true;
    error_report.error = "x.key: cannot open";
    // report_back still holds the previous report's two results and its flags. Decoding must
    // replace them all, which the checks for no results and no wants_work below rely on.
    ASSERT_TRUE(decode(encode(error_report), report_back));
    EXPECT_TRUE(report_back.interrupted);
    EXPECT_FALSE(report_back.wants_work);
    EXPECT_EQ(report_back.error, "x.key: cannot open");
    EXPECT_TRUE(report_back.results.empty());

    mpi_order order;
    order.kind = mpi_order::block;
    order.pairs = {{5, image_pair{1, 2}}, {6, image_pair{1, 3}}};
    mpi_order order_back;
    ASSERT_TRUE(decode(encode(order), order_back));
    EXPECT_EQ(order_back.kind, mpi_order::block);
    ASSERT_EQ(order_back.pairs.size(), 2u);
    EXPECT_EQ(order_back.pairs[1].first, 6u);
    // The extra parentheses keep the comma inside the braces from being read as a separator of the
    // macro's arguments.
    EXPECT_EQ(order_back.pairs[1].second, (image_pair{1, 3}));
    // These kinds carry no pairs. order_back still has the block's two pairs on the first pass, so
    // decode has to clear them.
    for (mpi_order::kind_t kind : {mpi_order::end, mpi_order::stop, mpi_order::bye}) {
        mpi_order o;
        o.kind = kind;
        ASSERT_TRUE(decode(encode(o), order_back));
        EXPECT_EQ(order_back.kind, kind);
        EXPECT_TRUE(order_back.pairs.empty());
    }
}

// The lists in these messages hold an entry each, so the cuts also fall inside list entries and
// not only between fixed fields.
TEST(MpiMessages, TornOrForeignBytesAreRefused) {
    mpi_rank_info info;
    info.host = "h";
    expect_only_whole_messages_decode<mpi_rank_info>(encode(info), "start");
    mpi_setup setup;
    setup.key_paths = {"a.key"};
    setup.content_hashes = {9};
    setup.calibrations = {{{1, 0, 0, 0, 1, 0, 0, 0, 1}}};
    setup.calibration_known = {false};
    expect_only_whole_messages_decode<mpi_setup>(encode(setup), "setup");
    mpi_report report;
    report.results.emplace_back(1, outcome_of(0, 1, {{1, 2}}, "l\n", "e\n", false));
    expect_only_whole_messages_decode<mpi_report>(encode(report), "report");
    mpi_order order;
    order.kind = mpi_order::block;
    order.pairs = {{0, image_pair{0, 1}}};
    expect_only_whole_messages_decode<mpi_order>(encode(order), "order");

    // One kind of message is not read as another.
    mpi_order not_a_report;
    EXPECT_FALSE(decode(encode(report), not_a_report));
    mpi_report not_an_order;
    EXPECT_FALSE(decode(encode(order), not_an_order));

    // A count larger than the bytes could hold is refused before anything is sized by it.
    message_bytes huge = encode(order);
    const std::size_t count_at = 4 + 1;  // after the magic and the kind
    // Bytes 5 to 12 all become 0xff, which reads as 2^64 - 1 in either byte order.
    for (std::size_t b = 0; b < 8; ++b) huge[count_at + b] = '\xff';
    mpi_order o;
    EXPECT_FALSE(decode(huge, o));
    // A kind that does not exist, and pairs on an order that carries none.
    message_bytes bad_kind = encode(order);
    bad_kind[4] = 9;
    EXPECT_FALSE(decode(bad_kind, o));
    message_bytes stop_with_pairs = encode(order);
    // Only the kind byte changes; the count of one and its pair still follow it, so the length is
    // that of a valid block order.
    stop_with_pairs[4] = mpi_order::stop;
    EXPECT_FALSE(decode(stop_with_pairs, o));
}

TEST(MpiDispenser, BlocksCoverThePairsOnceInOrderAndShrinkToSinglePairs) {
    const struct {
        std::size_t count;
        std::vector<int> ranks;  // threads of each rank, asking in turn
    } cases[] = {
        {703, {8, 4, 4}}, {703, {2, 2, 2, 2}}, {1, {8, 8}}, {5, {1, 1, 1}}, {100000, {16, 1, 64}}, {0, {3}},
    };
    for (const auto& c : cases) {
        int total = 0;
        for (int t : c.ranks) total += t;
        // The window is one larger than the list, so it never limits a block, though nothing is
        // reported as delivered. Sizes depend only on the share, the cap per thread and what is
        // left.
        block_dispenser d(c.count, total, c.count + 1);
        std::size_t expected_first = 0, last_size = c.count + 1, rounds = 0;
        while (!d.exhausted()) {
            const int threads = c.ranks[rounds++ % c.ranks.size()];
            const block_dispenser::block b = d.next(threads);
            // An empty block must end the test: the list would not get any shorter, and the loop
            // could run for ever.
            ASSERT_GT(b.size, 0u) << c.count;
            EXPECT_EQ(b.first, expected_first) << c.count;
            EXPECT_LE(b.size, block_dispenser::max_per_thread * static_cast<std::size_t>(threads)) << c.count;
            // A quarter of the asking rank's share of what is left, rounded up.
            const std::size_t left = c.count - b.first;
            // Adding 4 * total - 1 before the division rounds up, so the share is at least 1 while
            // pairs are left. For 100000 pairs and 16 of 81 threads it is 1600323 / 324 = 4939,
            // which the cap of 16 per thread then cuts to 256.
            const std::size_t share = (left * static_cast<std::size_t>(threads) + 4 * total - 1) / (4 * total);
            EXPECT_EQ(b.size, std::min({share, left, block_dispenser::max_per_thread * threads})) << c.count;
            expected_first += b.size;
            last_size = b.size;
        }
        EXPECT_EQ(expected_first, c.count);
        EXPECT_EQ(d.next(4).size, 0u);
        if (c.count > 0) {
            // No rank has more than all the threads, so a share is at most a quarter of what is
            // left, rounded up. With two or more pairs left that never takes them all, so the
            // final block is a single pair.
            EXPECT_EQ(last_size, 1u) << c.count;
        }
    }
    // 703 pairs on 16 threads in all.
    block_dispenser d(703, 16, 1000);
    // Each call works on what the one before left: 703 - 88 = 615, then 615 - 39 = 576.
    EXPECT_EQ(d.next(8).size, 88u);  // ceil(703 * 8 / 64)
    EXPECT_EQ(d.next(4).size, 39u);  // ceil(615 * 4 / 64)
    EXPECT_EQ(d.next(1).size, 9u);   // 576 / 64
    // Two million pairs: 16 per thread at most.
    block_dispenser large(2000000, 64, 4096);
    // The share alone would be 2000000 * 8 / 256 = 62500; the cap gives 8 * 16 = 128, well inside
    // the window of 4096.
    EXPECT_EQ(large.next(8).size, 128u);
}

TEST(MpiDispenser, TheLastPairsGoOnlyToFreeThreads) {
    // 10 threads in all; the last 10 pairs are the end game.
    block_dispenser d(30, 10, 1000);
    while (!d.ending()) ASSERT_GT(d.next(5).size, 0u);
    // By the quarter-share rule the blocks are 4, 4, 3, 3, 2, 2 and 2, which leaves 10 of the 30
    // pairs.
    EXPECT_LE(30 - d.handed_out(), 10u);
    EXPECT_GT(30 - d.handed_out(), 0u);
    const std::size_t before = d.handed_out();
    EXPECT_EQ(d.next(5, 0).size, 0u);  // no free thread: nothing, and nothing used up
    EXPECT_EQ(d.handed_out(), before);
    EXPECT_FALSE(d.exhausted());
    // The share of 10 pairs for 5 of 10 threads would be 2; the single free thread limits it to 1.
    EXPECT_EQ(d.next(5, 1).size, 1u);
    while (!d.exhausted()) {
        const std::size_t n = d.next(5, 2).size;
        // As above, an empty block has to end the test, or the loop would not finish.
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 2u);
    }
}

TEST(MpiDispenser, NothingIsHandedOutBeyondTheWindow) {
    block_dispenser d(1000, 4, 50);
    std::size_t handed = 0;
    // The share is 250 and the cap 64, so the window of 50 decides. An empty block can mean a full
    // window as well as an exhausted list; exhausted() tells the two apart.
    for (block_dispenser::block b; (b = d.next(4)).size > 0;) handed += b.size;
    EXPECT_EQ(handed, 50u);
    EXPECT_FALSE(d.exhausted());
    EXPECT_EQ(d.next(1).size, 0u);  // full until delivery moves on
    d.delivered(10);
    // Delivering 10 pairs moves the window's end from 50 to 60. Even a request for 64 threads gets
    // just those 10, starting where the last block ended.
    const block_dispenser::block b = d.next(64);
    EXPECT_EQ(b.first, 50u);
    EXPECT_EQ(b.size, 10u);
    EXPECT_EQ(d.next(1).size, 0u);
    d.delivered(1000);
    while (!d.exhausted()) ASSERT_GT(d.next(2).size, 0u);
    EXPECT_EQ(d.handed_out(), 1000u);
}

namespace {

// The budget defaults to 1 GiB, and the pid is fixed at 100 so that the expected advice can spell
// it out.
mpi_rank_info rank_on(const char* host, int threads, int cores, int host_cores, std::uint64_t budget = 1ULL << 30) {
    mpi_rank_info r;
    r.host = host;
    r.threads = threads;
    r.cores = cores;
    r.host_cores = host_cores;
    r.budget_bytes = budget;
    r.pid = 100;
    return r;
}

}  // namespace

TEST(MpiRanks, FirstLineAndAdviceOnHowMpirunPlacedTheRanks) {
    EXPECT_EQ(ranks_resources_text({rank_on("a", 4, 4, 8), rank_on("a", 4, 4, 8)}),
              "2 ranks on 1 host, 8 threads, memory budget 1.00 GiB per rank");
    // Hosts are counted once each, threads are summed (1 + 3), and unequal budgets are given as a
    // range with a unit for each end.
    EXPECT_EQ(ranks_resources_text({rank_on("a", 1, 1, 8, 512ULL << 20), rank_on("b", 3, 4, 8)}),
              "2 ranks on 2 hosts, 4 threads, memory budget 512 MiB to 1.00 GiB per rank");

    // Advice looks both at a rank and at its whole host. Two unbound ranks with 16 threads each
    // are within their own 16 cores, yet run 32 threads on the host's 16. Running fewer threads
    // than the available cores is accepted silently.
    const struct {
        const char* what;
        std::vector<mpi_rank_info> ranks;
        std::string advice;
    } cases[] = {
        {"a rank per core, as mpirun binds two ranks", {rank_on("a", 1, 1, 16), rank_on("a", 1, 1, 16)},
         "t: the 2 ranks on a may use 2 of its 16 cores; to use them all, give each rank its cores, e.g. mpirun "
         "--map-by slot:PE=N, or --bind-to none\n"},
        {"unbound ranks, every core each", {rank_on("a", 16, 16, 16), rank_on("a", 16, 16, 16)},
         "t: the 2 ranks on a run 32 threads on its 16 cores; lower --threads\n"},
        {"more threads than a rank's cores", {rank_on("a", 3, 1, 16), rank_on("b", 16, 16, 16)},
         "t: rank 0 (pid 100 on a) runs 3 threads on 1 core; give each rank its cores, e.g. mpirun --map-by "
         "slot:PE=N, or --bind-to none\n"
         "t: the 1 rank on a may use 1 of its 16 cores; to use them all, give each rank its cores, e.g. mpirun "
         "--map-by slot:PE=N, or --bind-to none\n"},
        {"each rank its cores", {rank_on("a", 8, 8, 16), rank_on("a", 8, 8, 16), rank_on("b", 16, 16, 16)}, ""},
        {"fewer threads than cores on purpose", {rank_on("a", 2, 16, 16), rank_on("b", 2, 16, 16)}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(core_use_advice(c.ranks, "t"), c.advice) << c.what;
}

namespace {

// A gate that the pairs of a test wait at until it opens.
class gate {
public:
    void open() {
        {
            // The flag changes under the mutex so that a thread in pass() cannot test it, find it
            // closed and then miss the notification before it sleeps.
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        // The condition sends a spurious wake-up back to waiting, and lets a thread that arrives
        // after open() through at once.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Collects batches until there are at least n outcomes. It does not return if the pool owes fewer,
// and an exception thrown by take() passes to the caller.
std::vector<rank_pool::outcome> take_all(rank_pool& pool, std::size_t n) {
    std::vector<rank_pool::outcome> all;
    while (all.size() < n) {
        auto some = pool.take(std::chrono::milliseconds(50));
        for (auto& o : some) all.push_back(std::move(o));
    }
    return all;
}

}  // namespace

TEST(MpiRankPool, EveryPairAddedIsMatchedOnceAndComesBackWithItsPosition) {
    rank_pool pool(4, [](image_pair p) { return outcome_of(p.i, p.j, {{p.i, p.j}}, "", "", false); });
    EXPECT_TRUE(pool.idle());
    // Positions start at 100, not 0, so a pool that returned its own numbering would be noticed.
    // The loops add 75 pairs, at positions 100 to 174.
    std::size_t k = 100;
    for (int i = 0; i < 30; ++i)
        for (int j = i + 1; j < 30; j += 7) pool.add(k++, image_pair{i, j});
    const std::size_t n = k - 100;
    auto all = take_all(pool, n);
    ASSERT_EQ(all.size(), n);
    std::set<std::size_t> seen;
    for (const auto& o : all) {
        EXPECT_TRUE(seen.insert(o.first).second) << o.first << " twice";
        EXPECT_EQ(o.second.record.matches.at(0).first, o.second.record.pair.i);
    }
    // n different positions with these two ends leave no gap, so none was lost or made up.
    EXPECT_EQ(*seen.begin(), 100u);
    EXPECT_EQ(*seen.rbegin(), 100 + n - 1);
    EXPECT_TRUE(pool.idle());
    EXPECT_TRUE(pool.take(std::chrono::milliseconds(0)).empty());
}

TEST(MpiRankPool, DroppedPairsNeverStartAndAFailedPairDoesNotStopTheOthers) {
    // The gate and the counter are declared before the pool, whose function refers to them, so
    // they are destroyed after it.
    gate g;
    std::atomic<int> started{0};
    rank_pool pool(2, [&](image_pair p) {
        // Counted before the gate, so the test can wait until both threads hold a pair and are
        // stuck there.
        ++started;
        g.pass();
        if (p.j == 99) throw std::runtime_error("pair 99 failed");
        return outcome_of(p.i, p.j, {}, "", "", false);
    });
    pool.add(0, image_pair{0, 99});
    pool.add(1, image_pair{0, 2});
    for (int j = 3; j < 10; ++j) pool.add(static_cast<std::size_t>(j), image_pair{0, j});
    while (started < 2) std::this_thread::yield();
    // Nine pairs were added and two are held at the gate, which leaves 7.
    EXPECT_EQ(pool.queued(), 7u);
    EXPECT_EQ(pool.free_threads(), 0u);
    pool.drop_queued();
    EXPECT_EQ(pool.free_threads(), 0u);  // both still busy
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_FALSE(pool.idle());  // two pairs still run
    g.open();
    std::vector<rank_pool::outcome> got;
    bool threw = false;
    // The two outcomes may arrive in either order, and a failed pair surfaces as an exception from
    // take(). The idle check ends the loop if one of them never comes.
    while ((got.empty() || !threw) && !pool.idle()) {
        try {
            for (auto& o : pool.take(std::chrono::milliseconds(20))) got.push_back(std::move(o));
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "pair 99 failed");
            threw = true;
        }
    }
    EXPECT_TRUE(threw);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 1u);
    // Still 2: none of the seven dropped pairs reached the matching function.
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(pool.free_threads(), 2u);
    // The pool goes on after a failure.
    pool.add(20, image_pair{1, 2});
    // The gate stays open, so this pair runs straight through.
    EXPECT_EQ(take_all(pool, 1).at(0).first, 20u);
}
