// Reading a key file: the reader beside plain stream extraction of the same
// values, on the bundled booksh key file or the one named in
// PELLANOR_BENCH_KEY_FILE.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "io/input_files.h"

namespace {

std::string key_file() {
    const char* named = std::getenv("PELLANOR_BENCH_KEY_FILE");
    return named ? named : std::string(PELLANOR_SOURCE_DIR) + "/data/sample/bookshA.key";
}

std::int64_t file_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<std::int64_t>(in.tellg());
}

void BM_ReadKeyFile(benchmark::State& state) {
    const std::string path = key_file();
    feature_set feats;
    std::string error;
    for (auto _ : state) {
        if (!read_key_file(path, feats, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(feats.data());
    }
    state.SetBytesProcessed(state.iterations() * file_size(path));
}
BENCHMARK(BM_ReadKeyFile)->Unit(benchmark::kMillisecond);

// The reference: the header, then every keypoint's four floats and its
// descriptor's doubles by operator>>.
void BM_ReadKeyFileByExtraction(benchmark::State& state) {
    const std::string path = key_file();
    feature_set feats;
    for (auto _ : state) {
        std::ifstream in(path);
        long n = 0, d = 0;
        in >> n >> d;
        feats.assign(static_cast<std::size_t>(n), feature());
        for (feature& f : feats) {
            in >> f.y >> f.x >> f.scale >> f.ori;
            f.descr.resize(static_cast<std::size_t>(d));
            for (double& v : f.descr) in >> v;
        }
        if (!in) {
            state.SkipWithError("the key file does not read by extraction");
            return;
        }
        benchmark::DoNotOptimize(feats.data());
    }
    state.SetBytesProcessed(state.iterations() * file_size(path));
}
BENCHMARK(BM_ReadKeyFileByExtraction)->Unit(benchmark::kMillisecond);

}  // namespace
