#pragma once

// The deltas of a publish: for each chunk a new release adds, a zstd
// delta over the earlier release's chunks that share most of its content
// (delta_bases.hpp), kept where it is clearly smaller than the chunk's own
// object.

#include <cstdint>

#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"
#include "store.hpp"

namespace kivpatch::cli {

// zstd level of delta objects unless --delta-level says otherwise, with
// tables sized to the base. On a rebuilt program with debug info, level 19
// (its search held to one candidate, below) made deltas a fifth smaller
// and publishing some 9 times slower; on a 64 MiB pack, deltas 1 % smaller
// (bench/README.md). Levels 4 to 15 made nothing smaller than 3.
inline constexpr int default_delta_level = 2;

struct DeltaCounts {
    std::uint64_t made = 0;    // delta objects listed in indexes
    std::uint64_t bytes = 0;   // their sizes
    std::uint64_t packed = 0;  // the sizes of the chunk objects they stand for
};

// Makes the deltas from `from` to `to` (whose objects are all in `store`),
// writes the objects, flushes, then writes `to`'s platform's index for
// players of `from`. Many at once on the TBB pool. Fails with the system
// error under "reading {object}", "writing {file}" or "syncing {dir}", or
// "making deltas from {version}: ..." when memory runs out. `level` is a
// zstd compression level.
Result<DeltaCounts> make_deltas(const Store& store, const Manifest& from, const Manifest& to, int level);

}  // namespace kivpatch::cli
