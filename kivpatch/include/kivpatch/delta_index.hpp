#pragma once

// The delta index of one (platform, earlier release): for each chunk a
// later release added, the zstd delta that makes it from chunks a player
// of the earlier release has. Unsigned: whatever a delta makes is checked
// against the signed manifest's digest, so the index only ever offers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivpatch/error.hpp"

namespace kivpatch {

// The most base one delta may need: what a player reads and holds per
// worker to decode it.
inline constexpr std::uint64_t delta_base_limit = 8u << 20;

// The zstd window of a delta over `base` bytes making `chunk` bytes: it
// must reach back over the whole base. The publisher sets it and the
// engine allows no more, so a hostile frame cannot ask for a larger one.
inline unsigned delta_window_log(std::uint64_t base, std::uint64_t chunk) {
    unsigned log = 10;
    while (log < 30 && (std::uint64_t{1} << log) < base + chunk) ++log;
    return log;
}

// One chunk of the base, by digest and uncompressed size.
struct DeltaBase {
    std::string hash;
    std::uint32_t size = 0;

    friend bool operator==(const DeltaBase&, const DeltaBase&) = default;
};

// One delta: it decodes, with the base chunks' bytes in order as its
// prefix, to the bytes of chunk `chunk`.
struct DeltaEntry {
    std::string chunk;
    std::string object;  // digest of the delta object's own bytes
    std::uint32_t size = 0;  // the object's length
    std::vector<DeltaBase> base;

    std::uint64_t base_size() const;
    friend bool operator==(const DeltaEntry&, const DeltaEntry&) = default;
};

struct DeltaIndex {
    std::string platform;
    std::string from;  // the release whose chunks are the bases
    std::string to;    // the release the deltas were made for
    std::vector<DeltaEntry> deltas;

    // Parses the index's JSON. Every digest must be digest text and every
    // number fit its field. Fails with the reader's own message, or
    // "{where} is not ..." naming the field.
    static Result<DeltaIndex> parse(std::string_view bytes);
    // Compact JSON in the key order of the fields. Cannot fail.
    std::string to_bytes() const;

    friend bool operator==(const DeltaIndex&, const DeltaIndex&) = default;
};

}  // namespace kivpatch
