#pragma once

#include <zstd.h>

// Chunks made from zstd deltas over bytes the player already has: the
// index for the installed release, and one delta's fetch and decode.
// Everything here is an offer: any trouble sends the chunk on to its own
// object, and what a delta makes is checked like any download.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "install/transfer.hpp"
#include "install/tree.hpp"
#include "install/unpack.hpp"
#include "kivpatch/delta_index.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/http.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install::detail {

// The base chunks one apply has read and checked against their digests.
// Neighbouring new chunks mostly share their bases, so each base chunk is
// hashed once however many deltas take it, and one that failed is not read
// again. Only verdicts are kept, never bytes.
class CheckedBases {
public:
    // The verdict on `digest`, when it has been checked.
    std::optional<bool> verdict(const std::string& digest) const;
    void record(const std::string& digest, bool good);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, bool> verdicts_;
};

// What one transfer worker keeps for all the deltas it makes, so that each
// does not start over on fresh pages: a decoder, and a buffer for bases
// taken once the first delta needs it (delta_base_limit, held until the
// worker ends, never across workers).
struct DeltaScratch {
    struct FreeDctx {
        void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
    };
    std::unique_ptr<ZSTD_DCtx, FreeDctx> dctx;
    std::unique_ptr<char[]> base;
};

// The deltas one apply may use, by the digest of the chunk each makes:
// only entries whose base is within bounds and wholly in the local index.
struct Deltas {
    const Installer& installer;
    const TreeDir& root;
    const ChunkIndex& local;
    std::unordered_map<std::string, DeltaEntry> by_chunk;
    // Shared by the workers, which see the rest read-only.
    std::unique_ptr<CheckedBases> checked = std::make_unique<CheckedBases>();

    // The entry for `job`, when its delta is smaller than its object.
    const DeltaEntry* offer(const Job& job) const;
};

// Fetches "{platform}/deltas/{record's version}.json" once, or takes
// `prefetched`'s answer when it was asked for that same index. Nothing,
// with no request at all (and `prefetched` dropped), without a record or
// when the local index holds every job's chunk; nothing when the server
// has no such index, it does not parse or names another platform or
// release. Never fails.
std::optional<Deltas> find_deltas(const Installer& installer, const TreeDir& root, const ChunkIndex& local,
                                  const std::vector<Job>& jobs, const Manifest& latest, const Manifest* record,
                                  IndexPrefetch* prefetched);

// What the download of `jobs` costs with `deltas`: the plan's total less
// what each usable delta saves over its chunk object.
std::uint64_t download_total(std::uint64_t planned, const std::vector<Job>& jobs, const Deltas& deltas);

// Whether `job` has a delta on offer whose base the installed files still
// hold as recorded: each base chunk not yet checked in this apply is read
// and its digest checked. Never fails.
bool delta_usable(const Deltas& deltas, const Job& job);

// The request for `job`'s delta object (no more than its declared size),
// when one is on offer. Cannot fail.
std::optional<http::Request> delta_request(const Deltas& deltas, const Job& job);

// Makes `job`'s chunk from `object`, its delta object as it arrived: reads
// the base from installed files (each base chunk's digest checked unless
// this apply checked it already),
// decodes the object over it through `out` with `scratch`, and hands the bytes to `write`
// as they come. True once the chunk checked out against its digest; false
// when the base is not there as recorded or the object does not make the
// chunk (what was written is then to be overwritten). Fails only with
// `write`'s failure, which no other source can mend.
Result<bool> make_from_delta(const Deltas& deltas, DeltaScratch& scratch, std::string_view object,
                             std::span<char> out, const Job& job, const Unpacker::Emit& write);

}  // namespace kivpatch::install::detail
