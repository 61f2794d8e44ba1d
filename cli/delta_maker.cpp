#include "delta_maker.hpp"

#include <zstd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include "kivpatch/delta_index.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/util/first_error.hpp"
#include "kivpatch/util/parallel.hpp"
#include "decoded_chunks.hpp"
#include "delta_bases.hpp"
#include "zstd_contexts.hpp"

namespace kivpatch::cli {
namespace {

using Codec = ZstdContexts;

// Decoded earlier chunks kept for the deltas yet to be made: the bases of
// 16 jobs at the largest, while the pool works through neighbours.
constexpr std::uint64_t decoded_budget = 16 * delta_base_limit;

// The delta of `job`, or nothing when it is not worth keeping.
Result<std::optional<std::string>> delta_of(const ChunkObjects& objects, DecodedChunks& earlier, Codec& codec,
                                            const DeltaJob& job, int level) {
    std::string base;
    base.reserve(delta_base_limit);
    for (const Chunk* part : job.base) {
        auto bytes = earlier.get(*part, codec.decompress);
        if (!bytes) return fail(std::move(bytes).error());
        if (!*bytes) return std::nullopt;
        base += **bytes;
    }
    std::string target;
    auto added = append_chunk(objects, codec.decompress, *job.chunk, target);
    if (!added) return fail(std::move(added).error());
    if (!*added) return std::nullopt;

    ZSTD_CCtx* cctx = codec.compress;
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    const int window = static_cast<int>(delta_window_log(base.size(), target.size()));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window);
    // The level's own tables are sized for a window of 2 MiB: over a base
    // of several MiB they keep few of its positions, and a rebuilt
    // program's short matches are lost with them (0.60× of chunk reuse on
    // bench/program_pair.sh's builds with debug info, 0.39× with tables
    // sized to the base). With tables that reach the whole base,
    // long-distance matching found nothing more and only cost time.
    // 8 MiB of tables per thread at most.
    const int tables = std::clamp(window - 1, 17, 20);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, tables);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, tables);
    // The high levels' deep search (up to 2^9 candidates a position) found
    // next to nothing over a base: at level 19 the program's deltas came
    // out 1 % smaller in 86 s instead of 10 s. Their gain is the parse,
    // which stays. Levels 3 and below do not search.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_searchLog, 1);
    ZSTD_CCtx_refPrefix(cctx, base.data(), base.size());
    std::string delta(ZSTD_compressBound(target.size()), '\0');
    const std::size_t size = ZSTD_compress2(cctx, delta.data(), delta.size(), target.data(), target.size());
    if (ZSTD_isError(size)) return std::nullopt;
    // Worth a request of its own only when clearly smaller than the object.
    if (size * 5 > std::uint64_t{job.chunk->packed} * 4) return std::nullopt;
    delta.resize(size);
    return delta;
}

}  // namespace

Result<DeltaCounts> make_deltas(const Store& store, const Manifest& from, const Manifest& to, int level) {
    auto objects = store.objects();
    if (!objects) return fail(std::move(objects).error());
    std::vector<DeltaJob> work;
    std::vector<std::optional<DeltaEntry>> made;
    tbb::enumerable_thread_specific<Codec> codecs;
    DecodedChunks earlier(*objects, decoded_budget);
    util::FirstError first_error;
    try {
        auto chosen = choose_bases(*objects, from, to);
        if (!chosen) return fail(std::move(chosen).error());
        work = std::move(*chosen);
        made.resize(work.size());
        // One candidate: its delta written and entered, or nothing when it
        // is not worth keeping.
        auto make_one = [&](std::size_t i) {
            Codec& codec = codecs.local();
            if (!codec.compress || !codec.decompress) return;
            auto delta = delta_of(*objects, earlier, codec, work[i], level);
            if (!delta) return first_error.set(std::move(delta).error());
            if (!*delta) return;
            DeltaEntry entry{.chunk = work[i].chunk->hash, .object = hash_hex(**delta),
                             .size = static_cast<std::uint32_t>((*delta)->size()), .base = {}};
            for (const Chunk* part : work[i].base) entry.base.push_back({part->hash, part->size});
            if (auto written = store.write_delta(entry.object, **delta); !written)
                return first_error.set(std::move(written).error());
            made[i] = std::move(entry);
        };
        using Range = tbb::blocked_range<std::size_t>;
        util::parallel_for(Range(0, work.size(), 1), [&](const Range& r) {
            for (std::size_t i = r.begin(); i != r.end() && !first_error.failed(); ++i) make_one(i);
        });
    } catch (const std::exception& e) {
        return fail_msg(fmt::format("making deltas from {}: {}", from.version, e.what()));
    }
    if (auto error = first_error.take()) return fail(std::move(*error));

    DeltaIndex index{.platform = to.platform, .from = from.version, .to = to.version, .deltas = {}};
    DeltaCounts counts;
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (!made[i]) continue;
        ++counts.made;
        counts.bytes += made[i]->size;
        counts.packed += work[i].chunk->packed;
        index.deltas.push_back(std::move(*made[i]));
    }
    // The objects reach the disk before an index names them.
    if (counts.made > 0)
        if (auto synced = store.sync(); !synced) return fail(std::move(synced).error());
    if (auto written = store.write_delta_index(to.platform, from.version, index.to_bytes()); !written)
        return fail(std::move(written).error());
    return counts;
}

}  // namespace kivpatch::cli
