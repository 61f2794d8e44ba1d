// Parsing a 100,000-file manifest with the strict reader, beside the
// limit: a plain simdjson DOM pass over the same document that touches
// every value once.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "kivpatch/hash.hpp"
#include "kivpatch/manifest.hpp"

namespace {

// Built once on first call and kept as serialized bytes, so both benchmarks parse the same
// document and building it is never timed.
const std::string& document() {
    static const std::string doc = [] {
        // The launch path must name a file of the release, or no reader takes it.
        kivpatch::Manifest m{"1.0.0", "linux", "data/pack0/file0.bin", {}};
        m.files.reserve(100'000);
        for (int i = 0; i < 100'000; ++i) {
            // i / 1000 puts a thousand files in each pack directory: file 2345 becomes
            // data/pack2/file2345.bin.
            std::string name = "data/pack" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".bin";
            // Each entry has size 3 << 20, the name's hash_hex as its digest, and its boolean set
            // for every 50th file (i % 50 == 0).
            kivpatch::FileEntry entry{name, 3u << 20, kivpatch::hash_hex(name), i % 50 == 0, {}};
            for (int k = 0; k < 3; ++k) {
                // Three chunks per file, with digests of the name followed by 'a', 'b' or 'c', and
                // the values 1 << 20 and 700,000.
                entry.chunks.push_back({kivpatch::hash_hex(name + char('a' + k)), 1u << 20, 700'000});
            }
            m.files.push_back(std::move(entry));
        }
        return m.to_bytes();
    }();
    return doc;
}

void BM_ManifestParse(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        auto parsed = kivpatch::Manifest::parse(doc);
        // A failed parse marks the run as an error rather than reporting the timing of a failure
        // path.
        if (!parsed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Recursively visits every value. It adds key and string lengths and counts 1 for each other
// scalar, so nothing can be skipped or optimized away. An empty object or array adds 0.
std::size_t touch(simdjson::dom::element e) {
    std::size_t n = 0;
    switch (e.type()) {
        case simdjson::dom::element_type::OBJECT:
            for (auto field : simdjson::dom::object(e)) n += field.key.size() + touch(field.value);
            break;
        case simdjson::dom::element_type::ARRAY:
            for (auto item : simdjson::dom::array(e)) n += touch(item);
            break;
        case simdjson::dom::element_type::STRING: n += std::string_view(e).size(); break;
        default: n += 1;
    }
    return n;
}

void BM_SimdjsonDomPass(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state) {
        // Parser and padded copy are made inside the loop, so each iteration pays for the
        // allocation and the copy of doc.
        simdjson::dom::parser parser;
        simdjson::padded_string padded(doc);
        simdjson::dom::element root;
        // get returns a nonzero error code when parsing fails.
        if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(touch(root));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_SimdjsonDomPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestParse)->Unit(benchmark::kMillisecond);

}  // namespace

#include "ratio_reporter.hpp"
KIV_BENCHMARK_MAIN_WITH_RATIOS({{"BM_ManifestParse", "BM_SimdjsonDomPass", "manifest parse / plain simdjson DOM pass"}})
