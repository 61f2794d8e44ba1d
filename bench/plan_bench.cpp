// A quick-check plan of an unchanged 100,000-file install, beside the
// limit: a plain loop of stat over the same files. The plan adds the
// record's path index, the parallel per-file checks, the removal scan and
// the local chunk index on top of those metadata queries.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivpatch/install.hpp"
#include "kivpatch/hash.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr int file_count = 100'000;

// Empty files keep the tree to inodes; the quick check never reads content.
struct Tree {
    std::filesystem::path dir;
    kivpatch::Manifest manifest;
    std::vector<std::filesystem::path> paths;

    Tree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kiv-plan-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        // A launch path naming no file would make the record unreadable.
        manifest = {"1.0.0", "linux", "data/pack0/file0.bin", {}};
        manifest.files.reserve(file_count);
        std::string empty_digest = kivpatch::hash_hex(std::string_view());
        for (int i = 0; i < file_count; ++i) {
            std::string name = "data/pack" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".bin";
            if (i % 1000 == 0) std::filesystem::create_directories(dir / "data" / ("pack" + std::to_string(i / 1000)));
            std::ofstream(dir / name).flush();
            manifest.files.push_back({name, 0, empty_digest, false, {}});
            paths.push_back(dir / name);
        }
        kivpatch::Installer installer(dir, "https://127.0.0.1:9");
        if (!installer.finish(manifest)) std::abort();  // writes the install record
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const Tree& tree() {
    static const Tree t;
    return t;
}

void BM_PlanQuick(benchmark::State& state) {
    const auto& t = tree();
    kivpatch::Installer installer(t.dir, "https://127.0.0.1:9");
    for (auto _ : state) {
        auto plan = installer.plan(t.manifest, kivpatch::Mode::quick, {});
        if (!plan || !plan->fetch.empty()) state.SkipWithError("the install should be current");
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(state.iterations() * file_count);
}

// The part of the plan that is not per-file checks: reading the record.
void BM_ReadRecord(benchmark::State& state) {
    const auto& t = tree();
    kivpatch::Installer installer(t.dir, "https://127.0.0.1:9");
    for (auto _ : state) {
        auto record = installer.installed();
        if (!record) state.SkipWithError("no record");
        benchmark::DoNotOptimize(record);
    }
}

void BM_StatLoop(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        std::size_t found = 0;
        for (const auto& path : t.paths) {
            struct stat info {};
            found += ::stat(path.c_str(), &info) == 0 ? 1 : 0;
        }
        if (found != t.paths.size()) state.SkipWithError("files missing");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * file_count);
}

BENCHMARK(BM_PlanQuick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KIV_BENCHMARK_MAIN_WITH_RATIOS({{"BM_PlanQuick", "BM_StatLoop", "plan (quick, 100k files) / stat loop"}})
