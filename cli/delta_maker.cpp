#include "delta_maker.hpp"

#include <zstd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include "kivpatch/delta_index.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/util/first_error.hpp"
#include "kivpatch/util/parallel.hpp"
#include "zstd_contexts.hpp"

namespace kivpatch::cli {
namespace {

// How far beyond the new chunk's mapped range the base reaches on each
// side: one chunk's length, so content moved a little within a file is
// still found while the index (which lists every base chunk) stays small.
std::uint64_t base_margin(const Chunk& chunk) { return chunk.size; }

using Codec = ZstdContexts;

// A chunk of the earlier release's file, where it lies.
struct Placed {
    const Chunk* chunk;
    std::uint64_t offset;
};

// A new chunk and the earlier chunks its delta is made over.
struct Candidate {
    const Chunk* chunk;
    std::vector<const Chunk*> base;
};

// The earlier chunks overlapping [start, end), trimmed from the end farther
// from `centre` until they fit the base limit.
std::vector<const Chunk*> base_for(const std::vector<Placed>& old, std::uint64_t start, std::uint64_t end,
                                   std::uint64_t centre) {
    auto first = std::partition_point(old.begin(), old.end(),
                                      [&](const Placed& p) { return p.offset + p.chunk->size <= start; });
    auto last = first;
    std::uint64_t total = 0;
    while (last != old.end() && last->offset < end) total += (last++)->chunk->size;
    while (first != last && total > delta_base_limit) {
        const Placed& back = *(last - 1);
        if (centre - std::min(centre, first->offset) >= back.offset + back.chunk->size - std::min(back.offset + back.chunk->size, centre)) {
            total -= first->chunk->size;
            ++first;
        } else {
            total -= back.chunk->size;
            --last;
        }
    }
    std::vector<const Chunk*> base;
    for (auto it = first; it != last; ++it) base.push_back(it->chunk);
    return base;
}

// Every chunk of `to` that `from` lacks, once each, with its base: the
// same path's earlier chunks around the same place, the place moved by
// the shift of the nearest unchanged chunk before it.
std::vector<Candidate> candidates(const Manifest& from, const Manifest& to) {
    std::unordered_set<std::string_view> had;
    for (const auto& file : from.files)
        for (const auto& chunk : file.chunks) had.insert(chunk.hash);
    std::unordered_map<std::string_view, const FileEntry*> old_files;
    for (const auto& file : from.files) old_files.try_emplace(file.path, &file);

    std::vector<Candidate> out;
    std::unordered_set<std::string_view> taken;
    for (const auto& file : to.files) {
        auto old = old_files.find(file.path);
        if (old == old_files.end()) continue;
        std::vector<Placed> placed;
        std::unordered_map<std::string_view, std::uint64_t> old_offset;
        std::uint64_t at = 0;
        for (const auto& chunk : old->second->chunks) {
            placed.push_back({&chunk, at});
            old_offset.try_emplace(chunk.hash, at);
            at += chunk.size;
        }
        std::int64_t shift = 0;
        at = 0;
        for (const auto& chunk : file.chunks) {
            if (auto same = old_offset.find(chunk.hash); same != old_offset.end()) {
                shift = static_cast<std::int64_t>(same->second + chunk.size) - static_cast<std::int64_t>(at + chunk.size);
            } else if (!had.contains(chunk.hash) && taken.insert(chunk.hash).second) {
                const auto mapped = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(at) + shift));
                const std::uint64_t margin = base_margin(chunk);
                const std::uint64_t start = mapped - std::min(mapped, margin);
                auto base = base_for(placed, start, mapped + chunk.size + margin, mapped + chunk.size / 2);
                if (!base.empty()) out.push_back({&chunk, std::move(base)});
            }
            at += chunk.size;
        }
    }
    return out;
}

// The uncompressed bytes of chunk `chunk`, appended to `out` from its
// object; false when the object is missing or does not hold that chunk.
Result<bool> append_chunk(const ChunkObjects& objects, Codec& codec, const Chunk& chunk, std::string& out) {
    auto object = objects.read(chunk.hash);
    if (!object) return fail(std::move(object).error());
    if (!*object) return false;
    const std::size_t before = out.size();
    out.resize(before + chunk.size + 1);
    const std::size_t got = ZSTD_decompressDCtx(codec.decompress, out.data() + before, chunk.size + 1,
                                                (*object)->data(), (*object)->size());
    if (ZSTD_isError(got) || got != chunk.size) return false;
    out.resize(before + got);
    return hash_hex(std::string_view(out).substr(before)) == chunk.hash;
}

// The delta of `candidate`, or nothing when it is not worth keeping.
Result<std::optional<std::string>> delta_of(const ChunkObjects& objects, Codec& codec, const Candidate& candidate) {
    std::string base;
    for (const Chunk* part : candidate.base) {
        auto added = append_chunk(objects, codec, *part, base);
        if (!added) return fail(std::move(added).error());
        if (!*added) return std::nullopt;
    }
    std::string target;
    auto added = append_chunk(objects, codec, *candidate.chunk, target);
    if (!added) return fail(std::move(added).error());
    if (!*added) return std::nullopt;

    ZSTD_CCtx* cctx = codec.compress;
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, delta_level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(delta_window_log(base.size(), target.size())));
    ZSTD_CCtx_refPrefix(cctx, base.data(), base.size());
    std::string delta(ZSTD_compressBound(target.size()), '\0');
    const std::size_t size = ZSTD_compress2(cctx, delta.data(), delta.size(), target.data(), target.size());
    if (ZSTD_isError(size)) return std::nullopt;
    // Worth a request of its own only when clearly smaller than the object.
    if (size * 5 > std::uint64_t{candidate.chunk->packed} * 4) return std::nullopt;
    delta.resize(size);
    return delta;
}

}  // namespace

Result<DeltaCounts> make_deltas(const Store& store, const Manifest& from, const Manifest& to) {
    auto objects = store.objects();
    if (!objects) return fail(std::move(objects).error());
    const auto work = candidates(from, to);
    std::vector<std::optional<DeltaEntry>> made(work.size());
    tbb::enumerable_thread_specific<Codec> codecs;
    util::FirstError first_error;
    try {
        // One candidate: its delta written and entered, or nothing when it
        // is not worth keeping.
        auto make_one = [&](std::size_t i) {
            Codec& codec = codecs.local();
            if (!codec.compress || !codec.decompress) return;
            auto delta = delta_of(*objects, codec, work[i]);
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
