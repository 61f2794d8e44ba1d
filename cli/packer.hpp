#pragma once

// The middle step of a publish: the source files cut into chunks, and the
// object of every chunk the store lacks packed and written.

#include <vector>

#include "chunk_objects.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"
#include "publisher.hpp"
#include "source_tree.hpp"

namespace kivpatch::cli {

// What packing gives: an entry for each file, in the order listed, and
// the counts of the summary (all but `manifest`).
struct Packed {
    std::vector<FileEntry> files;
    PublishSummary summary;
};

// Cuts `files` by options.chunker and writes the object of each chunk,
// at options.level, unless `objects` holds a sound one already; many at
// once, reporting to options.progress as files are done. Fails with the
// system error under "reading {file}" or "writing {object}", a compressor
// error under "compressing chunk {digest}", or "publishing {source}: ..."
// when memory runs out.
Result<Packed> pack_files(const std::vector<SourceFile>& files, const ChunkObjects& objects,
                          const PublishOptions& options);

}  // namespace kivpatch::cli
