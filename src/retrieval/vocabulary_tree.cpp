/*
 * Turns a code into a word by descending a tree of centres, and grows such a tree level by level
 * with k-means. Training keeps one permutation of the code numbers in which every open node owns a
 * contiguous range; splitting a node reorders its range so that each child owns a contiguous part.
 * Children are appended in node order once the whole level is clustered, so node ids do not depend
 * on which thread finished first. The leaves are numbered last, when no node can gain children any
 * more, and lookups need that numbering.
 */
#include "retrieval/vocabulary_tree.h"

#include <limits>
#include <mutex>
#include <numeric>

#include "retrieval/kmeans.h"
#include "retrieval/parallel_for.h"
#include "retrieval/root_sift.h"

std::uint32_t vocabulary_tree::word_of(const std::uint8_t* code) const {
    std::size_t node = 0;
    // Siblings are adjacent, so one call scans them as a block: with first = 11 and the third
    // child nearest (2), the descent goes on at node 13. A tree of just the root gives word 0
    // without reading a centre.
    while (child_count[node] > 0) {
        const std::size_t first = first_child[node];
        node = first + nearest_code(code, &centres[first * length], child_count[node], length);
    }
    return word[node];
}

void vocabulary_tree::number_words() {
    // Inner nodes keep the maximum as a mark for no word. Child counts 2, 0, 2, 0, 0 give the
    // leaves words 0, 1, 2 at nodes 1, 3 and 4.
    word.assign(nodes(), std::numeric_limits<std::uint32_t>::max());
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < nodes(); ++k)
        if (child_count[k] == 0) word[k] = w++;
    words_ = w;
}

namespace {

// A node being trained: its codes are index[begin, end).
struct open_node {
    std::uint32_t id;
    std::size_t begin, end;
};

// Nodes with at least this many codes run their k-means on all threads;
// smaller ones run one to a thread.
const std::size_t shared_node_codes = 65536;

}  // namespace

vocabulary_tree train_vocabulary_tree(const std::uint8_t* codes, std::size_t length, std::size_t count,
                                      const tree_training& t,
                                      const std::function<void(std::size_t, std::size_t)>& progress) {
    vocabulary_tree tree;
    tree.length = length;
    tree.branching = t.branching;
    tree.depth = t.depth;
    tree.seed = t.seed;
    tree.trained_on = count;
    tree.first_child.push_back(0);
    tree.child_count.push_back(0);
    tree.centres.assign(length, 0);

    std::vector<std::uint32_t> index(count);
    std::iota(index.begin(), index.end(), 0u);
    std::vector<open_node> level{{0, 0, count}};
    const std::size_t total = count * static_cast<std::size_t>(t.depth);
    std::size_t done = 0;
    std::mutex progress_mutex;
    auto advance = [&](std::size_t n) {
        std::lock_guard<std::mutex> lock(progress_mutex);
        done += n;
        if (progress) progress(done, total);
    };

    for (int d = 0; d < t.depth && !level.empty(); ++d) {
        // Every node of the level clustered on its own; results per node.
        std::vector<kmeans_result> clusters(level.size());
        auto cluster = [&](std::size_t k, int threads) {
            const open_node& n = level[k];
            const std::size_t size = n.end - n.begin;
            // A node below the limit keeps its default result and becomes a leaf further down:
            // with 10 children, 19 codes stay together and 20 are clustered. The random seed comes
            // from the node id, not from the thread.
            if (size >= min_codes_per_child * static_cast<std::size_t>(t.branching))
                clusters[k] = kmeans_codes(codes, length, &index[n.begin], size,
                                           static_cast<std::size_t>(t.branching),
                                           mix64(t.seed ^ mix64(n.id)), t.iterations, threads);
            advance(size);
        };
        std::vector<std::size_t> small;
        for (std::size_t k = 0; k < level.size(); ++k) {
            if (level[k].end - level[k].begin >= shared_node_codes)
                cluster(k, t.threads);
            else
                small.push_back(k);
        }
        parallel_for(small.size(), t.threads, [&](std::size_t s) { cluster(small[s], 1); });

        // Children in node order, breadth first; codes regrouped per child.
        std::vector<open_node> next;
        for (std::size_t k = 0; k < level.size(); ++k) {
            const kmeans_result& r = clusters[k];
            const std::size_t kc = r.clusters();
            if (kc < 2) continue;  // a leaf
            const open_node& n = level[k];
            // Read before the push_backs below, since nodes() grows with each child.
            const std::uint32_t first = static_cast<std::uint32_t>(tree.nodes());
            tree.first_child[n.id] = first;
            tree.child_count[n.id] = static_cast<std::uint32_t>(kc);
            // Counting sort by child: assignments 1, 0, 1 give start = 0, 1, 3, so child 0 owns
            // [0, 1) and child 1 owns [1, 3). The separate cursors in `at` leave start intact for
            // the child ranges.
            std::vector<std::size_t> start(kc + 1, 0);
            for (std::uint32_t a : r.assignment) ++start[a + 1];
            for (std::size_t c = 0; c < kc; ++c) start[c + 1] += start[c];
            std::vector<std::uint32_t> regrouped(n.end - n.begin);
            std::vector<std::size_t> at(start.begin(), start.end() - 1);
            for (std::size_t p = 0; p < regrouped.size(); ++p) regrouped[at[r.assignment[p]]++] = index[n.begin + p];
            std::copy(regrouped.begin(), regrouped.end(), index.begin() + static_cast<std::ptrdiff_t>(n.begin));
            for (std::size_t c = 0; c < kc; ++c) {
                tree.first_child.push_back(0);
                tree.child_count.push_back(0);
                tree.centres.insert(tree.centres.end(), &r.centres[c * length], &r.centres[c * length] + length);
                next.push_back(open_node{first + static_cast<std::uint32_t>(c), n.begin + start[c], n.begin + start[c + 1]});
            }
        }
        // The codes that stopped in a leaf of this level count as done for the levels below.
        std::size_t stopped = 0;
        // The next level holds a subset of this one's codes, so the difference cannot drop below
        // 0. With depth 6 and d = 1, 100 stopped codes add 400, which lets done reach total even
        // when branches end early.
        for (const open_node& n : level) stopped += n.end - n.begin;
        for (const open_node& n : next) stopped -= n.end - n.begin;
        advance(stopped * static_cast<std::size_t>(t.depth - d - 1));
        level.swap(next);
    }
    tree.number_words();
    return tree;
}
