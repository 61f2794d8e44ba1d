/*
 * Caches decoded chunks by digest behind one mutex, decoding outside the lock and evicting the
 * oldest-inserted first once held bytes exceed the budget.
 */
#include "decoded_chunks.hpp"

#include <utility>

#include "delta_bases.hpp"

namespace kivpatch::cli {

Result<DecodedChunks::Bytes> DecodedChunks::get(const Chunk& chunk, ZSTD_DCtx* dctx) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = held_.find(chunk.hash); it != held_.end()) return it->second;
    }
    auto bytes = std::make_shared<std::string>();
    auto added = append_chunk(objects_, dctx, chunk, *bytes);
    if (!added) return fail(std::move(added).error());
    // A missing or mismatched object yields null and is not cached, so a later call tries again.
    if (!*added) return Bytes{};

    std::lock_guard lock(mutex_);
    auto [it, fresh] = held_.try_emplace(chunk.hash, std::move(bytes));
    // Another thread decoded it meanwhile; its copy is returned and ours is dropped.
    if (!fresh) return it->second;
    order_.push_back(chunk.hash);
    bytes_ += it->second->size();
    // The newest stays whatever its size; callers keep what they hold
    // alive after it is dropped here.
    while (bytes_ > budget_ && order_.size() > 1) {
        auto oldest = held_.find(order_.front());
        bytes_ -= oldest->second->size();
        held_.erase(oldest);
        order_.pop_front();
    }
    return it->second;
}

}  // namespace kivpatch::cli
