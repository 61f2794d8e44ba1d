#pragma once

// The bases of a publish's deltas, chosen by content: each chunk the new
// release adds is paired with the earlier release's chunks (of any file)
// that share the most of its sampled fingerprints.

#include <string>
#include <vector>

#include <zstd.h>

#include "chunk_objects.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::cli {

// A new chunk and the earlier chunks its delta is made over, in the order
// of the earlier release's files, at most `delta_base_limit` bytes.
struct DeltaJob {
    const Chunk* chunk;
    std::vector<const Chunk*> base;
};

// Every chunk of `to` that `from` lacks, once each, that shares content
// with chunks `from` has and `to` dropped, with its base. Reads both
// releases' objects from `objects` on the TBB pool; a chunk whose object
// is missing or wrong is left out. Fails with the system error under
// "reading {object}".
Result<std::vector<DeltaJob>> choose_bases(const ChunkObjects& objects, const Manifest& from, const Manifest& to);

// The uncompressed bytes of chunk `chunk`, appended to `out` from its
// object; false when the object is missing or does not hold that chunk.
// Fails with the system error under "reading {object}".
Result<bool> append_chunk(const ChunkObjects& objects, ZSTD_DCtx* dctx, const Chunk& chunk, std::string& out);

}  // namespace kivpatch::cli
