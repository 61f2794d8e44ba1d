#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chunker.hpp"
#include "delta_maker.hpp"
#include "kivpatch/error.hpp"
#include "releases.hpp"
#include "source_tree.hpp"

namespace kivpatch::cli {

// zstd level of new chunk objects; bench/README.md has the measurement.
inline constexpr int default_level = 3;

// How far a publish has come; reported from one thread at a time.
struct PublishProgress {
    std::uint64_t files_done = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes_done = 0;  // file content read and cut
    std::uint64_t bytes = 0;       // as listed before reading
    std::uint64_t new_objects = 0;
};
using PublishProgressFn = std::function<void(const PublishProgress&)>;

struct PublishOptions {
    std::filesystem::path source;
    std::filesystem::path store;
    std::string version;
    std::string platform;
    std::string launch;
    int level = default_level;
    ChunkerParams chunker;
    Links links = Links::follow;
    Force force = Force::no;
    PublishProgressFn progress;  // may be empty
    // The minisign secret key that signs the manifest (--sign).
    std::optional<std::filesystem::path> sign_key;
    // Days after publishing at which the signature stops vouching for the
    // manifest (--expires); none: it never does.
    std::optional<std::uint32_t> expires_days;
    // Make deltas for the chunks this release adds, for players of the
    // current latest release and of every `delta_from` (--no-deltas: none).
    bool deltas = true;
    std::vector<std::string> delta_from;
    int delta_level = default_delta_level;  // --delta-level
};

struct PublishSummary {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;            // all file content
    std::uint64_t chunks = 0;           // chunk entries over all files
    std::uint64_t distinct = 0;         // distinct chunk digests
    std::uint64_t distinct_bytes = 0;   // their uncompressed bytes
    std::uint64_t distinct_packed = 0;  // their objects' bytes
    std::uint64_t new_objects = 0;      // objects this run wrote
    std::uint64_t new_packed = 0;
    DeltaCounts deltas;                 // over every earlier release
    std::filesystem::path manifest;
};

// Turns `source` into a release in `store`: lists it, packs every chunk
// object not yet there, then writes the kept copy
// "{platform}/releases/{version}.json" and "{platform}/latest.json" last,
// so a server never offers a manifest whose objects are missing. With a
// signing key each copy's signature (the copy's name and ".minisig") goes
// just before it, so a reader that sees the new manifest finds its
// signature already there; without one a signature left from an earlier
// release is removed before its copy is replaced, as it would sign nothing.
// Before either copy, the deltas of options.deltas and their indexes.
// Holds the store shared against a gc throughout.
// Fails with the message of `list_source`, `Store::create` or
// `may_replace` (checked against the latest release before any work and
// against the kept copy of the same version once the content is known),
// "--launch {path} names no published file", "--launch {path} is not
// executable", the system error under "creating {dir}", "reading {file}",
// "writing {file}" or "removing {file}", a compressor error, "signing
// {manifest}" over the signer's error, "--delta-from {version}: {platform}
// keeps no such release", or an error of make_deltas.
Result<PublishSummary> publish_release(const PublishOptions& options);

}  // namespace kivpatch::cli
