#pragma once

// Decoded earlier chunks shared by the deltas of one publish. Neighbouring
// new chunks mostly take the same earlier chunks as their base (a rebuilt
// program with debug info: 172 MiB of bases made of 53 MiB of distinct
// chunks), so each is decoded about once instead of once per delta.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <zstd.h>

#include "chunk_objects.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::cli {

class DecodedChunks {
public:
    // Holds at most `budget` bytes of chunks no caller holds any more,
    // dropping the oldest first.
    DecodedChunks(const ChunkObjects& objects, std::uint64_t budget) : objects_(objects), budget_(budget) {}

    using Bytes = std::shared_ptr<const std::string>;

    // The chunk's bytes, checked against its digest; null when its object
    // is missing or does not hold that chunk. Safe from many threads: two
    // asking at once for one chunk may both decode it. Fails with the
    // system error under "reading {object}".
    Result<Bytes> get(const Chunk& chunk, ZSTD_DCtx* dctx);

private:
    const ChunkObjects& objects_;
    const std::uint64_t budget_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bytes> held_;
    std::deque<std::string> order_;  // digests in held_, oldest first
    std::uint64_t bytes_ = 0;
};

}  // namespace kivpatch::cli
