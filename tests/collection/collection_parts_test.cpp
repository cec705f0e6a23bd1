// The parts of pellanor-match on their own: compact keypoints, the ordered
// scheduler, the memory budget, the journal and the per-image calibration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "collection/calibration.h"
#include "cli_support.h"
#include "collection/image_store.h"
#include "io/input_files.h"
#include "collection/journal.h"
#include "collection/memory_budget.h"
#include "collection/pair_stream.h"
#include "collection/scheduler.h"

namespace {

const std::string sample_dir = std::string(PELLANOR_SOURCE_DIR) + "/data/sample";

// Every field the matcher reads, bit for bit.
void expect_same_features(const feature_set& a, const feature_set& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t k = 0; k < a.size(); ++k) {
        // Comparing the bytes tells 0.0 from -0.0, which == would call equal.
        ASSERT_EQ(std::memcmp(&a[k].x, &b[k].x, sizeof(float)), 0) << what << " x of " << k;
        ASSERT_EQ(std::memcmp(&a[k].y, &b[k].y, sizeof(float)), 0) << what << " y of " << k;
        ASSERT_EQ(std::memcmp(&a[k].scale, &b[k].scale, sizeof(float)), 0) << what << " scale of " << k;
        ASSERT_EQ(std::memcmp(&a[k].ori, &b[k].ori, sizeof(float)), 0) << what << " ori of " << k;
        ASSERT_EQ(a[k].index, b[k].index) << what;
        ASSERT_EQ(a[k].is_misplaced, b[k].is_misplaced) << what;
        // Only whether an id is set is compared, not its value.
        ASSERT_EQ(a[k].track_id.is_initialized(), b[k].track_id.is_initialized()) << what;
        ASSERT_EQ(a[k].descr, b[k].descr) << what << " descriptor of " << k;
    }
}

feature_set read_keys(const std::string& text) {
    temp_dir dir;
    write_file(dir / "a.key", text);
    feature_set feats;
    std::string error;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(read_key_file(dir / "a.key", feats, error)) << error;
    return feats;
}

}  // namespace

TEST(CompactKeypoints, ExpandToExactlyWhatTheKeyFileReaderGives) {
    const struct {
        const char* what;
        const char* text;
        descriptor_storage storage;
    } cases[] = {
        {"integers 0-255", "2 3\n1.5 2.25 3 0.1\n0 17 255\n4 5 6 -0.2\n1 2 3\n", descriptor_storage::bytes},
        {"256 is beyond a byte", "1 3\n1 2 3 0\n0 256 1\n", descriptor_storage::floats},
        {"negative values", "1 3\n1 2 3 0\n-1 2 3\n", descriptor_storage::floats},
        {"halves are floats", "1 3\n1 2 3 0\n0.5 2 3\n", descriptor_storage::floats},
        {"tenths are not", "1 3\n1 2 3 0\n0.1 2 3\n", descriptor_storage::doubles},
        {"no keypoints", "0 128\n", descriptor_storage::bytes},
    };
    // The storage is the smallest type that gives every value back exactly: bytes for whole
    // numbers from 0 to 255, floats for values such as 256, -1 or 0.5, doubles for 0.1, which a
    // float would round. One unfit value decides for the whole image, and an image without
    // keypoints counts as bytes.
    for (const auto& c : cases) {
        const feature_set read = read_keys(c.text);
        image_store store;
        store.add(compress_keypoints(read));
        EXPECT_EQ(store.storage(0), c.storage) << c.what;
        expect_same_features(store.expand(0), read, c.what);
    }

    // The bundled SIFT keypoints: bytes, an eighth of the double descriptors.
    feature_set feats;
    std::string error;
    ASSERT_TRUE(read_key_file(sample_dir + "/bookshA.key", feats, error)) << error;
    image_store store;
    store.add(compress_keypoints(feats));
    EXPECT_EQ(store.storage(0), descriptor_storage::bytes);
    expect_same_features(store.expand(0), feats, "bookshA");
    // Per keypoint this allows four floats, 128 descriptor bytes and 8 bytes to spare, 152 in all,
    // where the descriptor alone takes 1024 bytes as doubles.
    EXPECT_LT(store.memory_bytes(), feats.size() * (4 * sizeof(float) + 128 + 8));
}

TEST(CompactKeypoints, ContentHashSeesEveryValueAndNothingElse) {
    const std::string base = "2 2\n1 2 3 0.5\n10 20\n4 5 6 0.25\n30 40\n";
    image_store store;
    store.add(compress_keypoints(read_keys(base)));
    // Other spacing and spelling but the same numbers: the hash is taken from the parsed values,
    // not from the file's text.
    store.add(compress_keypoints(read_keys("2 2 1.0 2 3 0.50 10 20.0 4 5 6 .25 30 40")));  // same values
    store.add(compress_keypoints(read_keys("2 2\n1 2 3 0.5\n10 20\n4 5 6 0.25\n30 41\n")));  // a descriptor
    store.add(compress_keypoints(read_keys("2 2\n1 2 3 0.5\n10 20\n4 5.5 6 0.25\n30 40\n")));  // a column
    store.add(compress_keypoints(read_keys("2 2\n4 5 6 0.25\n30 40\n1 2 3 0.5\n10 20\n")));  // the order
    EXPECT_EQ(store.content_hash(0), store.content_hash(1));
    for (int i = 2; i < 5; ++i) EXPECT_NE(store.content_hash(0), store.content_hash(i)) << i;

    // A pair's stream depends on both images, in their order, and on the seed.
    const std::uint64_t a = store.content_hash(0), b = store.content_hash(2);
    // Swapping the images has to change the seed, so the two hashes may not be combined
    // symmetrically, for example by a plain sum.
    EXPECT_NE(pair_stream_seed(1, a, b), pair_stream_seed(1, b, a));
    EXPECT_NE(pair_stream_seed(1, a, b), pair_stream_seed(2, a, b));
    EXPECT_EQ(pair_stream_seed(7, a, b), pair_stream_seed(7, a, b));
}

// Journals and the pairs' random streams keep the hash: it is FNV-1a over
// the bytes of the count, the length, and every keypoint's four floats and
// descriptor values, whatever shortcut computes it.
TEST(CompactKeypoints, ContentHashIsFnv1aOverTheValuesBytes) {
    std::uint64_t h = 14695981039346656037ULL;
    auto add = [&](const void* p, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) {
            // FNV-1a takes the exclusive or before the multiplication; the other order would be
            // FNV-1, with other results. The product wraps modulo 2^64, as unsigned arithmetic
            // does.
            h ^= static_cast<const unsigned char*>(p)[k];
            h *= 1099511628211ULL;
        }
    };
    feature_set feats(3);
    // Awkward values for a shortcut: -0.0 equals 0 but has a bit set, 4.9e-324 is the smallest
    // positive double, and 1e300 fits no float. Twelve values make four for each of the three
    // keypoints.
    const std::vector<double> values = {0, -0.0, 255, 17, 1e300, 0.1, 4.9e-324, -3.5, 0, 128, 1, 2};
    for (std::size_t k = 0; k < feats.size(); ++k) {
        feats[k].x = k == 0 ? 0.0f : 1.5f * k;
        feats[k].y = -0.0f;
        feats[k].scale = 1e-40f;
        feats[k].ori = 3.0f;
        feats[k].descr.assign(values.begin() + 4 * k, values.begin() + 4 * k + 4);
    }
    // Both numbers enter the hash as eight bytes each, so the type matters here and not only the
    // value.
    const std::uint64_t n = feats.size(), length = 4;
    add(&n, sizeof n);
    add(&length, sizeof length);
    // Keypoint by keypoint, the four floats first and then the descriptor as doubles. Hashing all
    // the columns before all the descriptors would give another value.
    for (const feature& f : feats) {
        for (const float* g : {&f.x, &f.y, &f.scale, &f.ori}) add(g, sizeof(float));
        for (const double& v : f.descr) add(&v, sizeof v);
    }
    EXPECT_EQ(compress_keypoints(feats).hash, h);
}

TEST(CompactKeypoints, LoadingChecksTheFilesInListOrder) {
    temp_dir dir;
    write_file(dir / "a.key", "1 2\n1 2 3 0\n1 2\n");
    write_file(dir / "b.key", "0 5\n");                  // empty: its length does not count
    write_file(dir / "c.key", "1 3\n1 2 3 0\n1 2 3\n");  // another length
    write_file(dir / "d.key", "2 2\n1 2 3 0\n1 2\n");    // ends early
    // The key file is named after the first letter of the image, so a.jpg listed twice reads a.key
    // twice.
    auto list_of = [&](std::vector<std::string> names) {
        image_list list;
        for (const std::string& n : names) list.images.push_back({n, dir / n, dir / (n.substr(0, 1) + ".key")});
        return list;
    };
    for (int threads : {1, 3}) {
        image_store store;
        std::string error;
        // The repeated image gets an entry of its own, which makes three, and the empty b.key
        // between them is accepted.
        EXPECT_TRUE(load_key_files(list_of({"a.jpg", "b.jpg", "a.jpg"}), threads, store, error)) << error;
        EXPECT_EQ(store.size(), 3);

        image_store bad;
        // Both c.key and d.key are faulty, and the message has to name the one listed first on
        // three threads too, where d.key may be read sooner.
        EXPECT_FALSE(load_key_files(list_of({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}), threads, bad, error));
        EXPECT_EQ(error, dir / "c.key" + ": descriptor length 3 differs from length 2 of " + dir / "a.key");
        EXPECT_FALSE(load_key_files(list_of({"d.jpg", "c.jpg"}), threads, bad, error));
        // Keypoints are numbered from 0: d.key announces two and ends after the first, so number 1
        // is reported.
        EXPECT_EQ(error.rfind(dir / "d.key" + ": keypoint 1: ", 0), 0u) << error;
    }
}

TEST(OrderedJobs, DeliversInOrderWithinTheWindowOnAnyThreadCount) {
    for (int threads : {1, 2, 5}) {
        const std::size_t n = 200, window = 7;
        std::atomic<std::size_t> started{0};
        std::atomic<std::size_t> delivered_count{0};
        std::atomic<std::size_t> worst_lead{0};
        std::vector<std::size_t> finished_order, delivered;
        ordered_jobs<std::size_t> jobs;
        jobs.count = n;
        jobs.threads = threads;
        jobs.window = window;
        jobs.work = [&](std::size_t k) {
            // Jobs started so far, this one included, less those delivered. Workers read both
            // counts while other threads change them, hence the atomics.
            const std::size_t lead = ++started - delivered_count.load();
            std::size_t w = worst_lead.load();
            // Keeps a maximum without a lock: a failed exchange loads the current value into w,
            // and the loop ends as soon as that value is at least as large as lead.
            while (lead > w && !worst_lead.compare_exchange_weak(w, lead)) {
            }
            // Uneven job lengths, so that jobs finish out of order.
            volatile double x = 0;
            // The factor runs from 0 to 12 in a scattered order: job 6 takes 240000 steps and job
            // 7 only 20000, so 7 can easily finish before 6.
            for (std::size_t i = 0; i < (k * 7919 % 13) * 20000; ++i) x = x + 1;
            return k * k;
        };
        jobs.finished = [&](std::size_t k, const std::size_t& r) {
            EXPECT_EQ(r, k * k);
            // A plain vector without a lock, as is delivered below: the test relies on the
            // scheduler never running two of these callbacks at once.
            finished_order.push_back(k);
        };
        jobs.deliver = [&](std::size_t k, std::size_t& r) {
            EXPECT_EQ(r, k * k);
            delivered.push_back(k);
            ++delivered_count;
        };
        EXPECT_TRUE(run_ordered_jobs(jobs));
        ASSERT_EQ(delivered.size(), n) << threads;
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(delivered[k], k) << threads;
        EXPECT_EQ(finished_order.size(), n);
        // A job starts only within the window ahead of the next delivery.
        EXPECT_LE(worst_lead.load(), window) << threads;
    }
}

TEST(OrderedJobs, StopsOnRequestAndPassesOnFailures) {
    // Stop: the started jobs still finish, nothing after them starts.
    ordered_jobs<int> jobs;
    jobs.count = 1000;
    jobs.threads = 3;
    jobs.window = 10;
    std::atomic<int> ran{0};
    std::size_t finished = 0, delivered = 0;
    jobs.work = [&](std::size_t) { return ++ran; };
    jobs.finished = [&](std::size_t, const int&) { ++finished; };
    jobs.deliver = [&](std::size_t, int&) { ++delivered; };
    // Asks for the stop after five deliveries, long before the 1000 jobs are through; false as the
    // return value tells an interrupted run from a complete one.
    jobs.stop_requested = [&] { return delivered >= 5; };
    EXPECT_FALSE(run_ordered_jobs(jobs));
    // Every job that ran was also reported as finished, so work already done when the stop came is
    // not lost.
    EXPECT_EQ(finished, static_cast<std::size_t>(ran.load()));
    EXPECT_LT(finished, 1000u);

    // A job that throws ends the run with its exception.
    ordered_jobs<int> failing;
    failing.count = 50;
    failing.threads = 2;
    failing.work = [](std::size_t k) -> int {
        if (k == 20) throw std::runtime_error("job 20 failed");
        return 0;
    };
    failing.finished = [](std::size_t, const int&) {};
    failing.deliver = [](std::size_t, int&) {};
    // The inner handler checks the text and throws the same exception again; without that,
    // EXPECT_THROW would see nothing thrown.
    EXPECT_THROW(
        {
            try {
                run_ordered_jobs(failing);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "job 20 failed");
                throw;
            }
        },
        std::runtime_error);

    // So does a delivery that throws (a write that failed).
    failing.work = [](std::size_t) { return 0; };
    failing.deliver = [](std::size_t k, int&) {
        if (k == 3) throw std::runtime_error("disk full");
    };
    EXPECT_THROW(run_ordered_jobs(failing), std::runtime_error);

    // With no jobs the run counts as complete. finished and deliver are left unset, so they must
    // not be called either.
    ordered_jobs<int> none;
    none.work = [](std::size_t) { return 0; };
    EXPECT_TRUE(run_ordered_jobs(none));
}

TEST(SharedMemoryBudget, RefusesWhatNeverFitsAndMakesOthersWait) {
    shared_memory_budget budget(100);
    // More than the whole budget can never be granted, so this returns false at once; waiting for
    // a release would block forever.
    EXPECT_FALSE(budget.acquire(101));
    ASSERT_TRUE(budget.acquire(60));

    std::atomic<bool> released{false};
    std::atomic<bool> granted{false};
    // A plain bool will do: the waiter writes it, and it is read only after join(), which orders
    // the two accesses.
    bool granted_after_release = false;
    std::thread waiter([&] {
        ASSERT_TRUE(budget.acquire(50));  // 60 + 50 > 100: waits for the release
        granted_after_release = released.load();
        granted = true;
        budget.release(50);
    });
    // However long the waiter has been waiting, it holds nothing yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(granted.load());
    // Set before the release, so a waiter that is granted its 50 because of that release is
    // certain to read true.
    released = true;
    budget.release(60);
    waiter.join();
    EXPECT_TRUE(granted_after_release);
    // The two grants never overlapped; together they would have shown a peak of 110.
    EXPECT_EQ(budget.peak(), 60u);

    // A pair's view remembers a refusal.
    pair_memory_budget pair(budget);
    EXPECT_TRUE(pair.acquire(100));
    pair.release(100);
    EXPECT_FALSE(pair.refused());
    // 1000 is beyond the whole budget of 100, so the refusal comes at once, and the view keeps it
    // for whoever asks later.
    EXPECT_FALSE(pair.acquire(1000));
    EXPECT_TRUE(pair.refused());
}

namespace {

// Passes every request on to a shared budget and counts what is held through it.
class counted_budget : public memory_budget {
public:
    explicit counted_budget(memory_budget& inner) : inner_(inner) {}
    bool acquire(std::size_t bytes) override {
        ++calls;
        // Only granted bytes are added to held, while calls also counts refused requests. held is
        // therefore what the inner budget has really lent through this object.
        if (!inner_.acquire(bytes)) return false;
        held += bytes;
        return true;
    }
    void release(std::size_t bytes) override {
        ++calls;
        held -= bytes;
        inner_.release(bytes);
    }
    std::size_t held = 0;
    int calls = 0;

private:
    memory_budget& inner_;
};

}  // namespace

TEST(PairMemoryBudget, GrantsComeOutOfTheReservationWhichGoesBackWithThePair) {
    shared_memory_budget shared(1000);
    counted_budget through(shared);
    {
        pair_memory_budget pair(through);
        ASSERT_TRUE(pair.reserve(300));
        EXPECT_EQ(through.held, 300u);
        // Remembered so that the check further down can show that no later acquire or release of
        // the pair went past its own reservation.
        const int calls = through.calls;
        // Within the reservation: granted without asking the shared budget,
        // which could make the pair wait while it holds memory.
        EXPECT_TRUE(pair.acquire(200));
        EXPECT_TRUE(pair.acquire(100));
        EXPECT_FALSE(pair.refused());
        // Beyond it: refused, though the shared budget has room.
        EXPECT_FALSE(pair.acquire(1));
        EXPECT_TRUE(pair.refused());
        // What is released may be granted again, up to the reservation.
        pair.release(150);
        // After the release 150 of the 300 are in use, so this fills the reservation again and the
        // next single byte is refused.
        EXPECT_TRUE(pair.acquire(150));
        EXPECT_FALSE(pair.acquire(1));
        pair.release(300);
        EXPECT_TRUE(pair.acquire(300));
        // The count has not moved since the reservation, although seven requests and two releases
        // were made: all were settled inside the pair.
        EXPECT_EQ(through.calls, calls);
        EXPECT_EQ(through.held, 300u);
        EXPECT_EQ(shared.peak(), 300u);
    }
    // The reservation goes back with the pair, grants still held or not.
    EXPECT_EQ(through.held, 0u);

    {
        // Without a reservation every grant is the shared budget's.
        pair_memory_budget pair(through);
        EXPECT_TRUE(pair.acquire(400));
        EXPECT_EQ(through.held, 400u);
        pair.release(400);
        EXPECT_EQ(through.held, 0u);
        EXPECT_FALSE(pair.refused());
        // The shared limit is 1000, so 1001 is refused without waiting, and the view marks the
        // pair as refused.
        EXPECT_FALSE(pair.acquire(1001));
        EXPECT_TRUE(pair.refused());
    }
    EXPECT_EQ(through.held, 0u);

    {
        // A reservation that never fits is refused at once, and nothing is given back for it.
        pair_memory_budget pair(through);
        EXPECT_FALSE(pair.reserve(1001));
        EXPECT_TRUE(pair.refused());
        EXPECT_EQ(through.held, 0u);
    }
    EXPECT_EQ(through.held, 0u);
    // The largest amount held at one time over the three blocks is the 400 of the second; the
    // refused 1001 leaves no trace.
    EXPECT_EQ(shared.peak(), 400u);
}

namespace {

// An image line holds the content hash, the calibration, with "-" for none, and the name. The
// first number of the pairs line is the count of pairs, which the refusal message quotes.
run_fingerprint sample_fingerprint() {
    run_fingerprint f;
    f.tool = "pellanor-match 1.0";
    f.settings = "max-groups=20 quality=0.69999999999999996 seed=1";
    f.images = {"0123456789abcdef - a.jpg", "fedcba9876543210 - b.jpg", "00000000000000ff - c.jpg"};
    f.pairs = "3 1111111111111111";
    return f;
}

// The journal addresses pairs by their position in this list, so ordinal 2 in append(), finished()
// and read() means images 1 and 2.
const std::vector<image_pair> three_pairs = {{0, 1}, {0, 2}, {1, 2}};

// Derives the match count from the list and counts one group unless the list is empty.
journal_record record_of(int i, int j, std::vector<std::pair<int, int>> matches, const std::string& log) {
    journal_record r;
    r.pair = image_pair{i, j};
    for (auto m : matches) r.matches.emplace_back(m.first, m.second);
    r.n_matches = static_cast<int>(matches.size());
    r.n_groups = matches.empty() ? 0 : 1;
    r.log = log;
    return r;
}

}  // namespace

TEST(RunJournal, KeepsFinishedPairsAcrossRunsAndCutsATornTail) {
    temp_dir dir;
    const std::string path = dir / "m.txt.journal";
    std::string error;
    {
        run_journal j;
        ASSERT_TRUE(j.open(path, sample_fingerprint(), three_pairs, error)) << error;
        EXPECT_FALSE(j.resumed());
        // Ordinal 2 before ordinal 0: records are appended in the order the pairs finish, not in
        // the order of the list.
        j.append(2, record_of(1, 2, {{3, 4}, {5, 6}}, "lines of [1,2]\nwith\0 a zero byte\n"));
        j.append(0, record_of(0, 1, {}, ""));
        ASSERT_TRUE(j.sync(error)) << error;

        // A second run on the same output is refused while this one holds the journal.
        run_journal other;
        // j is still alive in this block, so the lock is held. The blocks of this test exist to
        // close one journal before the next one opens the same path.
        EXPECT_FALSE(other.open(path, sample_fingerprint(), three_pairs, error));
        EXPECT_EQ(error, path + ": another pellanor-match run is writing this output");
    }
    // A kill in the middle of a record leaves a torn tail.
    std::string whole = read_file(path);
    // The whole records are written back with the beginning of a record for pair (0,2) behind
    // them, which breaks off before its end.
    write_file(path, whole + "pair 0 2 1 1 1 0\n7 8\nen");
    {
        run_journal j;
        ASSERT_TRUE(j.open(path, sample_fingerprint(), three_pairs, error)) << error;
        EXPECT_TRUE(j.resumed());
        EXPECT_EQ(j.finished_count(), 2u);
        EXPECT_TRUE(j.finished(0));
        EXPECT_FALSE(j.finished(1));
        EXPECT_TRUE(j.finished(2));
        // Exactly the added text is dropped, not a byte of the whole records before it.
        EXPECT_EQ(j.dropped_bytes(), std::string("pair 0 2 1 1 1 0\n7 8\nen").size());
        journal_record r;
        ASSERT_TRUE(j.read(2, r, error)) << error;
        EXPECT_EQ(r.pair, (image_pair{1, 2}));
        ASSERT_EQ(r.matches.size(), 2u);
        EXPECT_EQ(r.matches[1].first, 5);
        EXPECT_EQ(r.matches[1].second, 6);
        EXPECT_EQ(r.log, std::string("lines of [1,2]\nwith\0 a zero byte\n"));
        // Appending after the cut has to leave a file that a further run can read, which the next
        // block checks with three finished pairs and nothing dropped.
        j.append(1, record_of(0, 2, {{7, 8}}, "x"));
        ASSERT_TRUE(j.sync(error)) << error;
    }
    EXPECT_EQ(read_file(path).find("pair 0 2 1 1 1 0\n7 8\nen"), std::string::npos);  // cut, then appended
    {
        run_journal j;
        ASSERT_TRUE(j.open(path, sample_fingerprint(), three_pairs, error)) << error;
        EXPECT_EQ(j.finished_count(), 3u);
        EXPECT_EQ(j.dropped_bytes(), 0u);
        journal_record r;
        ASSERT_TRUE(j.read(1, r, error)) << error;
        EXPECT_EQ(r.log, "x");
        j.remove();
    }
    EXPECT_FALSE(path_exists(path));

    // A flipped byte inside a record fails its checksum: that pair alone is
    // redone, the whole records after it still count, and nothing is cut.
    {
        run_journal j;
        ASSERT_TRUE(j.open(path, sample_fingerprint(), three_pairs, error)) << error;
        j.append(0, record_of(0, 1, {{1, 1}}, "a"));
        j.append(1, record_of(0, 2, {{2, 2}}, "b"));
        j.append(2, record_of(1, 2, {{3, 3}}, "c"));
        ASSERT_TRUE(j.sync(error)) << error;
    }
    std::string text = read_file(path);
    // This is the match line of pair (0,2). Replacing one digit by another keeps the length, so
    // the record after it stays where it was and can still be found.
    const std::size_t flipped = text.find("2 2\n");
    text[flipped] = '3';
    write_file(path, text);
    {
        run_journal j;
        ASSERT_TRUE(j.open(path, sample_fingerprint(), three_pairs, error)) << error;
        EXPECT_TRUE(j.finished(0));
        EXPECT_FALSE(j.finished(1));
        EXPECT_TRUE(j.finished(2));
        EXPECT_EQ(j.dropped_bytes(), 0u);
        ASSERT_EQ(j.damaged_records().size(), 1u);
        // A damaged record is reported by the offset of its "pair" line, found here by searching
        // backwards from the changed digit.
        EXPECT_EQ(j.damaged_records()[0], text.rfind("pair 0 2 ", flipped));
        journal_record r;
        ASSERT_TRUE(j.read(2, r, error)) << error;
        EXPECT_EQ(r.log, "c");
    }
    // Opening must not rewrite the file, since cutting at the damage would also lose the whole
    // record behind it.
    EXPECT_EQ(read_file(path), text);
    // A damaged last record is a torn tail: cut, and its pair redone.
    text[text.find("3 3\n")] = '4';
    write_file(path, text);
    run_journal j;
    ASSERT_TRUE(j.open(path, sample_fingerprint(), three_pairs, error)) << error;
    EXPECT_TRUE(j.finished(0));
    EXPECT_FALSE(j.finished(1));
    EXPECT_FALSE(j.finished(2));
    // Both damaged records belong to the tail that was cut, so they show up in dropped_bytes and
    // are not listed here as well.
    EXPECT_TRUE(j.damaged_records().empty());
    EXPECT_GT(j.dropped_bytes(), 0u);
}

TEST(RunJournal, RefusesTheJournalOfAnotherRunSayingWhatDiffers) {
    // Each case makes one change to the sample fingerprint and gives the phrase that must name it.
    // Lambdas without captures convert to the plain function pointer.
    struct change {
        const char* what;
        void (*apply)(run_fingerprint&);
        const char* message;
    };
    const change changes[] = {
        {"settings", [](run_fingerprint& f) { f.settings = "max-groups=20 quality=0.5 seed=1"; },
         "other settings (quality=0.69999999999999996 then, quality=0.5 now)"},
        {"keypoints", [](run_fingerprint& f) { f.images[1] = "fedcba9876543211 - b.jpg"; },
         "other keypoints for image 1 (b.jpg)"},
        {"names", [](run_fingerprint& f) { f.images[2] = "00000000000000ff - d.jpg"; },
         "another image list (image 2 was c.jpg, now d.jpg)"},
        {"image count", [](run_fingerprint& f) { f.images.pop_back(); },
         "another image list (3 images then, 2 now)"},
        {"calibration", [](run_fingerprint& f) { f.images[0] = "0123456789abcdef f=1,cx=2,cy=3 a.jpg"; },
         "another calibration of image 0 (a.jpg)"},
        {"pairs", [](run_fingerprint& f) { f.pairs = "2 2222222222222222"; },
         "another pair selection (3 pairs then, 2 now)"},
        {"tool", [](run_fingerprint& f) { f.tool = "pellanor-match 2.0"; },
         "another tool version (pellanor-match 1.0)"},
    };
    // Every case gets its own directory and a journal with one finished pair, so there is always
    // something that a wrong resume could destroy.
    for (const change& c : changes) {
        temp_dir dir;
        const std::string path = dir / "m.txt.journal";
        std::string error;
        {
            run_journal j;
            ASSERT_TRUE(j.open(path, sample_fingerprint(), three_pairs, error)) << error;
            j.append(0, record_of(0, 1, {{1, 2}}, ""));
            ASSERT_TRUE(j.sync(error));
        }
        const std::string before = read_file(path);
        run_fingerprint other = sample_fingerprint();
        c.apply(other);
        run_journal j;
        EXPECT_FALSE(j.open(path, other, three_pairs, error)) << c.what;
        EXPECT_EQ(error, path + ": the journal of an unfinished run with " + c.message +
                             "; delete it to start over, or rerun with that run's inputs and settings")
            << c.what;
        // Giving up a journal that was never opened successfully must not touch the file; the
        // comparison with the earlier contents is made after it for that reason.
        j.abandon();
        EXPECT_EQ(read_file(path), before) << c.what << ": the journal is left as it was";
    }

    temp_dir dir;
    write_file(dir / "j", "something else\n");
    run_journal j;
    std::string error;
    EXPECT_FALSE(j.open(dir / "j", sample_fingerprint(), three_pairs, error));
    EXPECT_EQ(error, dir / "j" + ": not a journal of pellanor-match; move or delete it to run");

    // A tool line shorter than its tag (one took the run down with an uncaught exception).
    for (const std::string line : {"to", "tool"}) {
        // The first line is a valid journal heading, so the reader gets as far as the tool line,
        // where "to" is shorter than the tag "tool" and "tool" has nothing after it. The message
        // quotes the line whole.
        write_file(dir / "t", "pellanor-match journal 1\n" + line + "\n");
        run_journal t;
        EXPECT_FALSE(t.open(dir / "t", sample_fingerprint(), three_pairs, error));
        EXPECT_EQ(error, dir / "t" + ": the journal of an unfinished run with another tool version (" + line +
                             "); delete it to start over, or rerun with that run's inputs and settings");
    }

    // Killed while writing the header: nothing was recorded, so it starts afresh.
    write_file(dir / "h", journal_header(sample_fingerprint()).substr(0, 40));
    run_journal h;
    ASSERT_TRUE(h.open(dir / "h", sample_fingerprint(), three_pairs, error)) << error;
    // With an incomplete header there is nothing to resume, and the file afterwards equals a
    // complete new header with no remains of the old 40 characters.
    EXPECT_FALSE(h.resumed());
    EXPECT_EQ(read_file(dir / "h"), journal_header(sample_fingerprint()));
}

TEST(ImageCalibration, FromTheOptionsTheImageHeaderOrTheKeypoints) {
    temp_dir dir;
    image_list list;
    // An image file the header reader knows, and one that does not exist.
    list.images.push_back({"adamA.jpg", sample_dir + "/adamA.jpg", sample_dir + "/adamA.key"});
    list.images.push_back({"gone.jpg", dir / "gone.jpg", dir / "gone.key"});
    image_store store;
    feature_set feats;
    std::string error;
    ASSERT_TRUE(read_key_file(sample_dir + "/adamA.key", feats, error)) << error;
    store.add(compress_keypoints(feats));
    // Both keypoints come from a text whose first column is the row, so the extent has to be taken
    // from the second column for the width and from the first for the height.
    feature_set two = read_keys("2 1\n10 20.5 1 0\n0\n99.9 7 1 0\n0\n");  // rows 10 and 99.9, columns 20.5 and 7
    store.add(compress_keypoints(two));

    match_settings s;
    // Neither a filter nor a known calibration for the verification: identity.
    EXPECT_EQ(image_calibrations(s, list, store)[0].source, "");
    EXPECT_EQ(calibration_fingerprint(image_calibrations(s, list, store)[0]), "-");
    // Switching the verification off changes nothing here: without a filter and without given
    // values, no calibration is guessed.
    s.verify = false;
    EXPECT_EQ(image_calibrations(s, list, store)[0].source, "");

    s.filter = true;
    std::vector<image_calibration> c = image_calibrations(s, list, store);
    // adamA.jpg is 600 x 450; the keypoints of the missing image cover 21 x 100 pixels.
    EXPECT_EQ(c[0].source, "image 600x450");
    // The guess is a focal length of 1.2 times the longer side, 720 for 600 x 450, with the centre
    // at half the size. The expected value is written as a product so that it rounds the same way
    // as the computed one.
    const std::array<double, 9> expected0 = {{1.2 * 600, 0, 300, 0, 1.2 * 600, 225, 0, 0, 1}};
    EXPECT_EQ(c[0].K, expected0);
    // The image cannot be read, so its keypoints give the size: the largest column, 20.5, makes a
    // width of 21 and the largest row, 99.9, a height of 100.
    EXPECT_EQ(c[1].source, "keypoints 21x100");
    const std::array<double, 9> expected1 = {{1.2 * 100, 0, 10.5, 0, 1.2 * 100, 50, 0, 0, 1}};
    EXPECT_EQ(c[1].K, expected1);
    // Guesses serve the filter only.
    EXPECT_FALSE(c[0].known);
    EXPECT_FALSE(c[1].known);
    // Guessed values yield a null pointer, which tells the verification to go without a
    // calibration.
    EXPECT_EQ(verification_calibration(c[0], c[1], 0), nullptr);
    EXPECT_EQ(calibration_fingerprint(c[0]), "f=720,cx=300,cy=225");

    // Given values replace the guesses for both images, whether or not the image file exists, and
    // they mark the calibration as known. The fingerprint shows this too, by ",known" at its end.
    s.calibration_given = true;
    s.focal = 800;
    s.cx = 300;
    s.cy = 200;
    c = image_calibrations(s, list, store);
    const std::array<double, 9> given = {{800, 0, 300, 0, 800, 200, 0, 0, 1}};
    EXPECT_EQ(c[0].K, given);
    EXPECT_EQ(c[1].K, given);
    EXPECT_EQ(calibration_fingerprint(c[0]), "f=800,cx=300,cy=200,known");
    // The last argument chooses the image of the pair. The pointer leads into c itself, so it
    // holds only until c is assigned again.
    EXPECT_EQ(verification_calibration(c[0], c[1], 1), c[1].K.data());

    // A given calibration reaches the verification without a filter too.
    s.filter = false;
    // Turned off near the start of this test and still off in s, so it has to be set again for the
    // verification case.
    s.verify = true;
    c = image_calibrations(s, list, store);
    EXPECT_EQ(c[1].K, given);
    EXPECT_TRUE(c[0].known && c[1].known);
}
