// hash_file over a large file on disk, beside the limit: one-shot BLAKE3
// of the same bytes already in memory. The ratio shows what reading the
// file in 1 MiB blocks costs on top of the hash itself.

#include <benchmark/benchmark.h>
#include <blake3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kivpatch/install.hpp"

namespace {

// 512 << 20 bytes, which is 536,870,912 bytes (512 MiB).
constexpr std::size_t file_size = std::size_t{512} << 20;

// Holds the same pseudo-random content twice, as a file at `path` and in `bytes`, so both
// benchmarks hash identical input.
struct Sample {
    std::filesystem::path path;
    std::string bytes;
    Sample() {
        path = std::filesystem::temp_directory_path() / "kiv-hash-bench.bin";
        bytes.resize(file_size);
        // The fixed seed gives the same bytes on every run; each step writes 8 bytes, and since
        // file_size is a multiple of 8 no byte stays zero.
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any benchmark reads it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~Sample() { std::filesystem::remove(path); }
};

// A function-local static is built on first call, and each benchmark calls this before its timed
// loop, so writing the file is never timed.
Sample& sample() {
    static Sample s;
    return s;
}

void BM_HashFile(benchmark::State& state) {
    auto& s = sample();
    for (auto _ : state) {
        auto digest = kivpatch::install::hash_file(s.path);
        benchmark::DoNotOptimize(digest);
    }
    // iterations × file_size lets the library report throughput in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_Blake3InMemory(benchmark::State& state) {
    auto& s = sample();
    for (auto _ : state) {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        blake3_hasher_update(&hasher, s.bytes.data(), s.bytes.size());
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// Each runs at least 2 s and reports in milliseconds.
BENCHMARK(BM_Blake3InMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

#include "ratio_reporter.hpp"
// Prints BM_HashFile's time divided by BM_Blake3InMemory's after both have run.
KIV_BENCHMARK_MAIN_WITH_RATIOS({{"BM_HashFile", "BM_Blake3InMemory", "hash_file / in-memory BLAKE3"}})
