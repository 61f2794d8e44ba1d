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

// zstd level of delta objects, with tables sized to the base. On a 64 MiB
// pack, level 19 made publishing some 80 times slower for deltas 1 %
// smaller; on a rebuilt program with debug info, some 20 times slower for
// deltas a quarter smaller (bench/README.md).
inline constexpr int delta_level = 3;

struct DeltaCounts {
    std::uint64_t made = 0;    // delta objects listed in indexes
    std::uint64_t bytes = 0;   // their sizes
    std::uint64_t packed = 0;  // the sizes of the chunk objects they stand for
};

// Makes the deltas from `from` to `to` (whose objects are all in `store`),
// writes the objects, flushes, then writes `to`'s platform's index for
// players of `from`. Many at once on the TBB pool. Fails with the system
// error under "reading {object}", "writing {file}" or "syncing {dir}", or
// "making deltas from {version}: ..." when memory runs out.
Result<DeltaCounts> make_deltas(const Store& store, const Manifest& from, const Manifest& to);

}  // namespace kivpatch::cli
