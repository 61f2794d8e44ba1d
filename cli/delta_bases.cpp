#include "delta_bases.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>

#include "byte_table.hpp"
#include "kivpatch/delta_index.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/util/first_error.hpp"
#include "kivpatch/util/parallel.hpp"
#include "zstd_contexts.hpp"

namespace kivpatch::cli {
namespace {

// Only needs to be the same on both sides of one publish; unrelated to the
// cutter's table, so fingerprints never line up with cut points.
constexpr std::array<std::uint64_t, 256> table = byte_table(0x44656c7461426173ull);

// The rolling value moves four bits a byte, so it covers the last 16
// bytes: short enough that most windows of a rebuilt program survive its
// moved addresses, long enough that sharing one means sharing content.
constexpr unsigned roll_shift = 4;
constexpr std::size_t window = 64 / roll_shift;

// About this many fingerprints over all new chunks, and never more than
// one per 128 bytes: thousands of votes for a chunk of 1 MiB, memory and
// time bounded whatever the size of the release.
constexpr std::uint64_t sample_budget = 2u << 20;
constexpr std::uint64_t min_spacing = 128;

// A fingerprint shared by more new chunks than this is padding or a
// common idiom: it says nothing about where a chunk came from.
constexpr std::size_t common_limit = 8;

// An earlier chunk with at least this share of the best one's votes is a
// source of the new chunk; one with less but at least `weak_share` is only
// taken beside a source (where a cut moved, the new chunk holds the end of
// its neighbour); anything less is noise, a common string. A rebuilt
// program shares bits with much of its old self: taking all of it made
// bases twice as large, slower to make and to apply, and deltas no smaller.
constexpr std::uint32_t strong_share = 2;
constexpr std::uint32_t weak_share = 64;

using Codec = ZstdContexts;
using Range = tbb::blocked_range<std::size_t>;

unsigned anchor_bits(std::uint64_t new_bytes) {
    return static_cast<unsigned>(std::countr_zero(std::max(min_spacing, std::bit_ceil(new_bytes / sample_budget + 1))));
}

// The distinct fingerprints of `bytes`: the rolling value wherever its
// top `bits` bits are zero, so anchors depend on content alone and the
// same bytes give the same fingerprints in either release. Each is
// multiplied by an odd constant (a bijection) so that its top bits, zero at
// every anchor, are spread again for the lookup's buckets.
std::vector<std::uint64_t> fingerprints(std::string_view bytes, unsigned bits) {
    std::vector<std::uint64_t> out;
    const std::uint64_t mask = ~std::uint64_t{0} << (64 - bits);
    std::uint64_t rolling = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        rolling = (rolling << roll_shift) + table[static_cast<unsigned char>(bytes[i])];
        if ((rolling & mask) == 0 && i + 1 >= window) out.push_back(rolling * 0x9e3779b97f4a7c15ull);
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The new chunks' fingerprints but the common ones, sorted, with a table
// of where each bucket of their top bits starts: a lookup is a jump and a
// short scan rather than a binary search over millions of entries.
class PrintIndex {
public:
    using Entry = std::pair<std::uint64_t, std::uint32_t>;  // (fingerprint, new chunk)

    explicit PrintIndex(std::vector<Entry> prints) : prints_(std::move(prints)) {
        std::ranges::sort(prints_);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < prints_.size();) {
            std::size_t end = at;
            while (end < prints_.size() && prints_[end].first == prints_[at].first) ++end;
            if (end - at <= common_limit)
                while (at < end) prints_[kept++] = prints_[at++];
            at = end;
        }
        prints_.resize(kept);
        const unsigned bucket_bits = std::clamp<unsigned>(std::bit_width(prints_.size() / 4), 1, 24);
        shift_ = 64 - bucket_bits;
        starts_.assign((std::size_t{1} << bucket_bits) + 1, 0);
        for (const Entry& entry : prints_) ++starts_[(entry.first >> shift_) + 1];
        for (std::size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    }

    // The new chunks that have `print`.
    std::span<const Entry> find(std::uint64_t print) const {
        const std::size_t bucket = print >> shift_;
        auto first = prints_.begin() + starts_[bucket];
        auto last = prints_.begin() + starts_[bucket + 1];
        first = std::find_if(first, last, [&](const Entry& e) { return e.first >= print; });
        auto end = std::find_if(first, last, [&](const Entry& e) { return e.first != print; });
        return {first, end};
    }

private:
    std::vector<Entry> prints_;
    std::vector<std::size_t> starts_;
    unsigned shift_ = 63;
};

// Runs `body(i, bytes)` for every chunk of `chunks` whose object
// holds it, on the pool.
template <class Body>
Status for_each_chunk(const ChunkObjects& objects, const std::vector<const Chunk*>& chunks, const Body& body) {
    tbb::enumerable_thread_specific<Codec> codecs;
    util::FirstError first_error;
    util::parallel_for(Range(0, chunks.size(), 1), [&](const Range& r) {
        Codec& codec = codecs.local();
        if (!codec.decompress) return;
        std::string bytes;
        for (std::size_t i = r.begin(); i != r.end() && !first_error.failed(); ++i) {
            bytes.clear();
            auto read = append_chunk(objects, codec.decompress, *chunks[i], bytes);
            if (!read) return first_error.set(std::move(read).error());
            if (*read) body(i, bytes);
        }
    });
    if (auto error = first_error.take()) return fail(std::move(*error));
    return {};
}

// For each new chunk, the earlier chunks it shares fingerprints with and
// how many: (votes, index into `old`).
using Votes = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

Result<Votes> vote(const ChunkObjects& objects, const std::vector<const Chunk*>& fresh,
                   const std::vector<const Chunk*>& old, const std::vector<std::uint32_t>& dropped) {
    std::uint64_t fresh_bytes = 0;
    for (const Chunk* chunk : fresh) fresh_bytes += chunk->size;
    const unsigned bits = anchor_bits(fresh_bytes);

    std::vector<std::vector<std::uint64_t>> fresh_prints(fresh.size());
    if (auto read = for_each_chunk(objects, fresh, [&](std::size_t i, std::string_view bytes) {
            fresh_prints[i] = fingerprints(bytes, bits);
        });
        !read)
        return fail(std::move(read).error());
    std::vector<PrintIndex::Entry> entries;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        for (std::uint64_t print : fresh_prints[i]) entries.emplace_back(print, static_cast<std::uint32_t>(i));
        std::vector<std::uint64_t>().swap(fresh_prints[i]);
    }
    const PrintIndex prints(std::move(entries));

    std::vector<const Chunk*> scanned;
    for (std::uint32_t j : dropped) scanned.push_back(old[j]);
    // Per scanned chunk: (new chunk, votes).
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> found(scanned.size());
    if (auto read = for_each_chunk(objects, scanned, [&](std::size_t k, std::string_view bytes) {
            std::vector<std::uint32_t> hits;
            for (std::uint64_t print : fingerprints(bytes, bits))
                for (const auto& [_, i] : prints.find(print)) hits.push_back(i);
            std::ranges::sort(hits);
            for (std::size_t at = 0; at < hits.size();) {
                std::size_t end = at;
                while (end < hits.size() && hits[end] == hits[at]) ++end;
                found[k].emplace_back(hits[at], static_cast<std::uint32_t>(end - at));
                at = end;
            }
        });
        !read)
        return fail(std::move(read).error());

    Votes votes(fresh.size());
    for (std::size_t k = 0; k < found.size(); ++k)
        for (auto [i, count] : found[k]) votes[i].emplace_back(count, dropped[k]);
    return votes;
}

}  // namespace

Result<bool> append_chunk(const ChunkObjects& objects, ZSTD_DCtx* dctx, const Chunk& chunk, std::string& out) {
    auto object = objects.read(chunk.hash);
    if (!object) return fail(std::move(object).error());
    if (!*object) return false;
    const std::size_t before = out.size();
    out.resize(before + chunk.size + 1);
    const std::size_t got =
        ZSTD_decompressDCtx(dctx, out.data() + before, chunk.size + 1, (*object)->data(), (*object)->size());
    if (ZSTD_isError(got) || got != chunk.size) {
        out.resize(before);
        return false;
    }
    out.resize(before + got);
    return hash_hex(std::string_view(out).substr(before)) == chunk.hash;
}

Result<std::vector<DeltaJob>> choose_bases(const ChunkObjects& objects, const Manifest& from, const Manifest& to) {
    // The earlier release's chunks once each, in the order of its files.
    std::unordered_map<std::string_view, std::uint32_t> old_at;
    std::vector<const Chunk*> old;
    for (const auto& file : from.files)
        for (const auto& chunk : file.chunks)
            if (old_at.try_emplace(chunk.hash, static_cast<std::uint32_t>(old.size())).second) old.push_back(&chunk);
    std::unordered_set<std::string_view> now;
    std::vector<const Chunk*> fresh;
    for (const auto& file : to.files)
        for (const auto& chunk : file.chunks)
            if (now.insert(chunk.hash).second && !old_at.contains(chunk.hash)) fresh.push_back(&chunk);
    // Only the chunks `to` dropped are searched: what it kept is still whole
    // somewhere in it, so a new chunk rarely comes from there, and the
    // search then costs what changed rather than the release's size.
    std::vector<std::uint32_t> dropped;
    for (std::uint32_t j = 0; j < old.size(); ++j)
        if (!now.contains(old[j]->hash)) dropped.push_back(j);
    if (fresh.empty() || dropped.empty()) return std::vector<DeltaJob>{};

    auto votes = vote(objects, fresh, old, dropped);
    if (!votes) return fail(std::move(votes).error());
    std::vector<DeltaJob> jobs;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        auto& mine = (*votes)[i];
        if (mine.empty()) continue;
        // Most votes first; among equals, the earlier chunk.
        std::ranges::sort(mine, [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
        const std::uint32_t best = mine.front().first;
        const std::uint32_t strong = std::max<std::uint32_t>(2, best / strong_share);
        const std::uint32_t weak = std::max<std::uint32_t>(2, best / weak_share);
        std::vector<std::uint32_t> picked;
        std::uint64_t size = 0;
        auto take = [&](std::uint32_t j) {
            if (size + old[j]->size > delta_base_limit) return;
            size += old[j]->size;
            picked.push_back(j);
        };
        for (auto [count, j] : mine)
            if (count >= strong) take(j);
        for (auto [count, j] : mine) {
            if (count >= strong) continue;
            if (count < weak) break;
            const bool beside = std::ranges::any_of(picked, [&](std::uint32_t p) { return p + 1 == j || j + 1 == p; });
            if (beside) take(j);
        }
        if (picked.empty()) continue;
        // In the earlier release's order, so neighbours that were one run of
        // bytes are one run of the base again.
        std::ranges::sort(picked);
        DeltaJob job{.chunk = fresh[i], .base = {}};
        for (std::uint32_t j : picked) job.base.push_back(old[j]);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

}  // namespace kivpatch::cli
