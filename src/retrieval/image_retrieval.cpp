/*
 * Turns a collection's descriptors into a list of similar image pairs. Training codes a sample of
 * the descriptors and hands it to train_vocabulary_tree; retrieval codes every descriptor, follows
 * the tree to a word, counts the words per image, indexes the counts and queries the index with
 * each image in turn. Both must use root_sift_code and the same descriptor length, or codes and
 * tree centres could not be compared. Large allocations are asked of the memory budget first, and
 * parallel items write their results to slots of their own.
 */
#include "retrieval/image_retrieval.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "retrieval/inverted_file.h"
#include "retrieval/parallel_for.h"
#include "retrieval/root_sift.h"

namespace {

// Reports progress from any thread, one call at a time.
class stage_counter {
public:
    stage_counter(const retrieval_progress& progress, retrieval_stage stage, std::size_t total)
        : progress_(progress), stage_(stage), total_(total) {
        // No lock is needed here: no other thread knows the counter yet.
        report(0);
    }
    // The callback runs with the mutex held, so the counts reach it in increasing order. A
    // callback that called add on the same counter would deadlock.
    void add(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ += n;
        report(done_);
    }

private:
    void report(std::size_t done) const {
        if (progress_) progress_(stage_, done, total_);
    }
    const retrieval_progress& progress_;
    const retrieval_stage stage_;
    const std::size_t total_;
    std::size_t done_ = 0;
    std::mutex mutex_;
};

// Memory held for as long as the holder lives.
class held_memory {
public:
    explicit held_memory(const retrieval_memory& memory) : memory_(memory) {}
    // Gives back the sum of all grants in one call, so an early return leaves nothing reserved.
    ~held_memory() {
        if (bytes_ && memory_.release) memory_.release(bytes_);
    }
    // A missing acquire function means no limit. Only granted bytes are added, so when the index
    // is refused after the bags were granted, just the bags' bytes are released.
    bool acquire(std::size_t bytes) {
        if (memory_.acquire && !memory_.acquire(bytes)) return false;
        bytes_ += bytes;
        return true;
    }

private:
    const retrieval_memory& memory_;
    std::size_t bytes_ = 0;
};

std::string size_text(std::size_t bytes) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    char buf[64];
    // Amounts under 1 MiB are shown as 1, so that a refused small request does not read as 0 MiB.
    std::snprintf(buf, sizeof buf, "%.0f MiB", mib < 1 ? 1 : mib);
    return buf;
}

}  // namespace

// Scales every image by the same factor and rounds down, so the shares never add up to more than
// max_total. Keypoints {100, 300} with a maximum of 200 give {50, 150}. An image with few
// keypoints can end up with 0. The products are taken in 128 bits because count times maximum may
// exceed 64, and a total of 0 returns before the division.
std::vector<std::size_t> training_share(const std::vector<std::size_t>& keypoints, std::size_t max_total) {
    unsigned __int128 total = 0;
    for (std::size_t n : keypoints) total += n;
    std::vector<std::size_t> share(keypoints);
    if (total <= max_total) return share;
    for (std::size_t i = 0; i < share.size(); ++i)
        share[i] = static_cast<std::size_t>(static_cast<unsigned __int128>(keypoints[i]) * max_total / total);
    return share;
}

bool train_on_collection(const retrieval_images& images, const retrieval_settings& s, const retrieval_memory& memory,
                         const retrieval_progress& progress, vocabulary_tree& tree, std::string& error) {
    std::vector<std::size_t> keypoints(static_cast<std::size_t>(images.count));
    for (int i = 0; i < images.count; ++i) keypoints[static_cast<std::size_t>(i)] = images.keypoints(i);
    const std::vector<std::size_t> share = training_share(keypoints, s.max_training_descriptors);
    // Running sums give each image its own stretch of the sample: shares {2, 0, 3} give starts {0,
    // 2, 2, 5}. The threads can thus write without a lock, and the sample's order does not depend
    // on their timing.
    std::vector<std::size_t> start(share.size() + 1, 0);
    for (std::size_t i = 0; i < share.size(); ++i) start[i + 1] = start[i] + share[i];
    const std::size_t count = start.back();

    // The codes, their order and one cluster number each.
    held_memory held(memory);
    const std::size_t need = count * (images.length + 2 * sizeof(std::uint32_t));
    if (!held.acquire(need)) {
        error = "the vocabulary's training sample of " + std::to_string(count) + " descriptors needs " +
                size_text(need) + ", more than the memory budget leaves";
        return false;
    }
    // Declared after the holder and so destroyed before it: the budget gets its bytes back only
    // once the sample is freed.
    std::vector<std::uint8_t> codes(count * images.length);
    parallel_for(share.size(), s.threads, [&](std::size_t i) {
        if (share[i] == 0) return;
        std::vector<float> values;
        images.descriptors(static_cast<int>(i), values);
        // Rows spread evenly over the image's keypoints.
        for (std::size_t k = 0; k < share[i]; ++k) {
            // A share is at most the image's keypoint count, so the rows are distinct: 4 of 10
            // keypoints gives rows 0, 2, 5 and 7.
            const std::size_t row = k * keypoints[i] / share[i];
            root_sift_code(&values[row * images.length], images.length, &codes[(start[i] + k) * images.length]);
        }
    });
    tree_training t;
    t.branching = s.branching;
    t.depth = s.depth;
    t.seed = s.seed;
    t.threads = s.threads;
    // The tree counts its own progress, one call at a time.
    if (progress) progress(retrieval_stage::training, 0, count * static_cast<std::size_t>(s.depth));
    tree = train_vocabulary_tree(codes.data(), images.length, count, t,
                                 [&progress](std::size_t done, std::size_t total) {
                                     if (progress) progress(retrieval_stage::training, done, total);
                                 });
    return true;
}

bool retrieve_pairs(const retrieval_images& images, const vocabulary_tree& tree, const retrieval_settings& s,
                    const retrieval_memory& memory, const retrieval_progress& progress,
                    std::vector<image_pair>& pairs, std::string& error) {
    const std::size_t n = static_cast<std::size_t>(images.count);
    std::size_t total_keypoints = 0;
    for (int i = 0; i < images.count; ++i) total_keypoints += images.keypoints(i);

    // Bags of words: at most one entry per keypoint.
    held_memory held(memory);
    // Repeated words merge into one entry, so this is an upper bound on the entries, known before
    // any descriptor is read.
    const std::size_t bag_bytes = total_keypoints * sizeof(word_count) + n * sizeof(bag_of_words);
    if (!held.acquire(bag_bytes)) {
        error = "the bags of words of " + std::to_string(total_keypoints) + " keypoints need " +
                size_text(bag_bytes) + ", more than the memory budget leaves";
        return false;
    }
    std::vector<bag_of_words> bags(n);
    {
        stage_counter counter(progress, retrieval_stage::indexing, n);
        parallel_for(n, s.threads, [&](std::size_t i) {
            std::vector<float> values;
            images.descriptors(static_cast<int>(i), values);
            const std::size_t rows = images.keypoints(static_cast<int>(i));
            std::vector<std::uint8_t> code(images.length);
            std::vector<std::uint32_t> words(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                root_sift_code(&values[r * images.length], images.length, code.data());
                words[r] = tree.word_of(code.data());
            }
            bags[i] = make_bag(words);
            counter.add(1);
        });
    }
    const std::size_t index_bytes = inverted_file::bytes_for(bags, tree.words());
    if (!held.acquire(index_bytes)) {
        error = "the inverted file of " + std::to_string(n) + " images needs " + size_text(index_bytes) +
                ", more than the memory budget leaves";
        return false;
    }
    inverted_file index;
    index.build(bags, tree.words(), s.score);
    // The index has its own copy of what it needs. Swapping with an empty vector frees the bags
    // before the queries start, which clear() would not do, as it keeps the capacity.
    std::vector<bag_of_words>().swap(bags);

    std::vector<std::vector<scored_image>> found(n);
    {
        stage_counter counter(progress, retrieval_stage::querying, n);
        parallel_for(n, s.threads, [&](std::size_t q) {
            // Each thread reuses one score array for all its queries; this works because query
            // sets the entries it touched back to zero.
            thread_local std::vector<float> scratch;
            found[q] = index.query(static_cast<std::uint32_t>(q), static_cast<std::size_t>(s.neighbours), scratch);
            counter.add(1);
        });
    }
    std::vector<image_pair> chosen;
    for (std::size_t q = 0; q < n; ++q)
        for (const scored_image& d : found[q]) {
            const int a = static_cast<int>(q), b = static_cast<int>(d.image);
            // The smaller index goes first, so image 2 finding 5 and image 5 finding 2 both give
            // (2, 5). Sorting then puts the equal pairs side by side, as unique needs.
            chosen.push_back(image_pair{std::min(a, b), std::max(a, b)});
        }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    // The caller's list is replaced only here, so a refused request leaves it as it was.
    pairs.swap(chosen);
    return true;
}
