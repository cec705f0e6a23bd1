// Pair choice by retrieval at scale: training, indexing and querying
// (K = 20) on a synthetic collection of N images of 2000 keypoints each,
// jittered copies of the images of a list (the bundled sample, or the list
// of PELLANOR_RETRIEVAL_BENCH_LIST): each copy draws 2000 of its source's
// keypoints (with repeats where it holds fewer) and moves every descriptor
// value by 5 (Gaussian). N from PELLANOR_RETRIEVAL_BENCH_IMAGES (comma
// separated, default 300); threads from PELLANOR_RETRIEVAL_BENCH_THREADS
// (default every core). The collection is held as bytes, as pellanor-match
// holds SIFT's descriptors. bench/retrieval.sh runs each size in a process
// of its own for its peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/input_files.h"
#include "retrieval/image_retrieval.h"

namespace {

const std::size_t keypoints_per_image = 2000;

std::vector<feature_set> sources() {
    const char* named = std::getenv("PELLANOR_RETRIEVAL_BENCH_LIST");
    const std::string list = named ? named : std::string(PELLANOR_SOURCE_DIR) + "/data/sample/list.txt";
    std::vector<list_entry> entries;
    std::ostringstream skipped;
    std::string error;
    read_image_list(list, entries, skipped, error);
    std::vector<feature_set> sets;
    for (const list_entry& e : entries) {
        feature_set set;
        if (read_key_file(e.key_path, set, error) && !set.empty()) sets.push_back(set);
    }
    return sets;
}

struct synthetic {
    std::vector<std::vector<std::uint8_t>> bytes;  // per image, 2000 x 128
};

synthetic make_collection(std::size_t n, const std::vector<feature_set>& from) {
    synthetic c;
    c.bytes.resize(n);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const feature_set& s = from[i % from.size()];
        std::uniform_int_distribution<std::size_t> pick(0, s.size() - 1);
        std::vector<std::uint8_t>& out = c.bytes[i];
        out.reserve(keypoints_per_image * 128);
        for (std::size_t k = 0; k < keypoints_per_image; ++k) {
            const feature& f = s[k < s.size() && s.size() >= keypoints_per_image ? k : pick(rng)];
            for (std::size_t d = 0; d < 128; ++d)
                out.push_back(static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, std::round(
                                                                                 static_cast<float>(f.descr[d]) + noise(rng))))));
        }
    }
    return c;
}

// CPU seconds of every thread of the process so far: unlike the wall time,
// the work done, whatever else runs on the machine.
double process_cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

int bench_threads() {
    const char* t = std::getenv("PELLANOR_RETRIEVAL_BENCH_THREADS");
    return t ? std::atoi(t) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void BM_RetrievalSynthetic(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::vector<feature_set> from = sources();
    if (from.empty()) {
        state.SkipWithError("no key files to copy");
        return;
    }
    const synthetic c = make_collection(n, from);
    retrieval_images images;
    images.count = static_cast<int>(n);
    images.length = 128;
    images.keypoints = [](int) { return keypoints_per_image; };
    images.descriptors = [&c](int i, std::vector<float>& v) {
        const std::vector<std::uint8_t>& b = c.bytes[static_cast<std::size_t>(i)];
        v.assign(b.begin(), b.end());
    };
    retrieval_settings s;
    s.neighbours = 20;
    s.threads = bench_threads();
    double train_s = 0, retrieve_s = 0, query_s = 0, train_cpu = 0, retrieve_cpu = 0;
    std::size_t words = 0, pairs_found = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        vocabulary_tree tree;
        std::string error;
        train_on_collection(images, s, retrieval_memory(), retrieval_progress(), tree, error);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = process_cpu_seconds();
        std::vector<image_pair> pairs;
        // The querying starts when its first progress comes.
        std::chrono::steady_clock::time_point querying = t1;
        const retrieval_progress progress = [&querying](retrieval_stage stage, std::size_t done, std::size_t) {
            if (stage == retrieval_stage::querying && done == 0) querying = std::chrono::steady_clock::now();
        };
        retrieve_pairs(images, tree, s, retrieval_memory(), progress, pairs, error);
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = process_cpu_seconds();
        train_cpu = c1 - c0;
        retrieve_cpu = c2 - c1;
        train_s = std::chrono::duration<double>(t1 - t0).count();
        query_s = std::chrono::duration<double>(t2 - querying).count();
        retrieve_s = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(train_s + retrieve_s);
        words = tree.words();
        pairs_found = pairs.size();
    }
    state.counters["threads"] = s.threads;
    state.counters["train_s"] = train_s;
    state.counters["index_query_s"] = retrieve_s;
    state.counters["query_s"] = query_s;
    state.counters["train_cpu_s"] = train_cpu;
    state.counters["index_query_cpu_s"] = retrieve_cpu;
    state.counters["words"] = static_cast<double>(words);
    state.counters["pairs"] = static_cast<double>(pairs_found);
}

void sizes(benchmark::internal::Benchmark* b) {
    const char* named = std::getenv("PELLANOR_RETRIEVAL_BENCH_IMAGES");
    std::istringstream in(named ? named : "300");
    std::string n;
    while (std::getline(in, n, ',')) b->Arg(std::atoll(n.c_str()));
}

}  // namespace

BENCHMARK(BM_RetrievalSynthetic)->Apply(sizes)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
