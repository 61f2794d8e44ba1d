#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "chunker.hpp"
#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// zstd level of new chunk objects; bench/README.md has the measurement.
inline constexpr int default_level = 3;

struct PublishOptions {
    std::filesystem::path source;
    std::filesystem::path store;
    std::string version;
    std::string platform;
    std::string launch;
    int level = default_level;
    ChunkerParams chunker;
    // The minisign secret key that signs the manifest (--sign).
    std::optional<std::filesystem::path> sign_key;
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
    std::filesystem::path manifest;
};

// Turns `source` into a release in `store`: every chunk object not yet
// there, then "{platform}/latest.json" last, so a server never offers a
// manifest whose objects are missing. With a signing key its signature
// "{platform}/latest.json.minisig" goes just before the manifest, so a
// reader that sees the new manifest finds its signature already there;
// without one a signature left from an earlier release is removed after
// the manifest, as it no longer signs anything. Fails with the message of
// `list_source`, "--launch {path} names no published file", the system
// error under "reading {file}", "writing {file}" or "removing {file}", a
// compressor error, or "signing {manifest}" over the signer's error.
Result<PublishSummary> publish_release(const PublishOptions& options);

}  // namespace kivpatch::cli
