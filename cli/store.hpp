#pragma once

// One content store directory as publish, promote and gc use it: its lock,
// its platforms, the latest and kept manifests of each, the chunk objects,
// and the signed writes. The paths inside it are kivpatch/store.hpp's;
// nothing outside this class joins one to the directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_objects.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::cli {

// How a command holds a store: publish and promote share it; gc, which
// removes objects they may be about to reference, must have it alone.
enum class StoreUse { shared, alone };

// A manifest as the store holds it: parsed, and the bytes it was parsed
// from, which are what a signature beside it signs.
struct StoredManifest {
    Manifest manifest;
    std::string bytes;
};

class Store {
public:
    // Locks the store directory `dir` for `use` until the Store is dropped;
    // never waits. Fails with "there is no store at {dir}", "{dir} lies
    // inside the store {outer}; …" when a folder above it holds chunks,
    // "locking {dir}" over the system error, or,
    // when another command holds it, "{dir} is in use by another kivpatch
    // gc" (shared) or "... by another kivpatch command" (alone).
    static Result<Store> open(const std::filesystem::path& dir, StoreUse use);

    // Makes `dir` and its parents when missing, then opens it shared.
    // Fails before making anything when `dir` lies inside another store,
    // with the system error under "creating {dir}", or as open.
    static Result<Store> create(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return dir_; }

    // The platforms: the store's directories other than the chunks'.
    // Fails with "reading {dir}".
    Result<std::vector<std::string>> platforms() const;

    // Where `platform`'s files lie, for messages about it as a whole.
    std::filesystem::path platform_dir(std::string_view platform) const;

    // Whether `platform` has a directory of kept releases at all.
    bool keeps_releases(std::string_view platform) const;

    // The versions of the kept releases of `platform`, unordered. A missing
    // directory has none. Fails with "reading {dir}".
    Result<std::vector<std::string>> kept_versions(std::string_view platform) const;

    // The latest manifest of `platform`, or the kept one of `version`, or
    // nothing when there is none. Fails with "reading {file}" or "parsing
    // {file}".
    Result<std::optional<StoredManifest>> latest(std::string_view platform) const;
    Result<std::optional<StoredManifest>> kept(std::string_view platform, std::string_view version) const;

    // The signature kept beside the kept manifest of `version`, or nothing.
    // Fails with "reading {file}".
    Result<std::optional<std::string>> kept_signature(std::string_view platform, std::string_view version) const;

    // The signature beside `platform`'s latest manifest, or nothing.
    // Fails with "reading {file}".
    Result<std::optional<std::string>> latest_signature(std::string_view platform) const;

    // The file of `platform`'s latest manifest, as a publish reports it.
    std::filesystem::path latest_file(std::string_view platform) const;

    // The signature text of `bytes`, about to become `platform`'s latest
    // manifest, made with the minisign secret key `key` under
    // `trusted_comment`. minisign signs a file, so the bytes wait beside
    // the manifest under a name no reader asks for. Fails with the system
    // error under "writing {file}", or "signing {manifest}" over the
    // signer's error.
    Result<std::string> sign_latest(std::string_view platform, std::string_view bytes,
                                    const std::filesystem::path& key, const std::string& trusted_comment) const;

    // Write `bytes` as `platform`'s latest manifest, or as the kept one of
    // `version`, each with `signature` beside it: the signature first, so
    // a reader that sees the new manifest finds its signature already
    // there; without one, a signature left there is removed first, as it
    // would sign nothing. Each step is on disk before the next. Fails with
    // the system error under "writing {file}" or "removing {file}".
    Status write_latest(std::string_view platform, std::string_view bytes,
                        const std::optional<std::string>& signature) const;
    Status write_kept(std::string_view platform, std::string_view version, std::string_view bytes,
                      const std::optional<std::string>& signature) const;

    // Removes the kept manifest of `version`, its signature first; either
    // may be gone already. Fails with "removing {file}" over the system
    // error.
    Status remove_kept(std::string_view platform, std::string_view version) const;

    // Whether the object of chunk `digest` is there.
    bool has_object(std::string_view digest) const;

    // The chunk objects, opened to be added to (see ChunkObjects::open).
    Result<ChunkObjects> objects() const;

    // Calls `use` with the digest and size of every object. Anything else
    // below the chunks' directory (a temporary file of a publish under way,
    // say) is skipped. Fails with "reading {dir}".
    Status each_object(const std::function<void(std::string_view digest, std::uint64_t size)>& use) const;

    // Removes the object of `digest`; one already gone is no error. Fails
    // with "removing {file}" over the system error.
    Status remove_object(std::string_view digest) const;

    // Writes `object` as the delta object named `digest` (the digest of its
    // bytes), whole or not at all; the caller flushes before an index names
    // it. Fails with the system error under "writing {file}".
    Status write_delta(std::string_view digest, std::string_view object) const;

    // Calls `use` with the digest and size of every delta object. Fails
    // with "reading {dir}".
    Status each_delta(const std::function<void(std::string_view digest, std::uint64_t size)>& use) const;

    // Removes the delta object `digest`; one already gone is no error.
    // Fails with "removing {file}" over the system error.
    Status remove_delta(std::string_view digest) const;

    // The releases of `platform` that have a delta index, unordered.
    // Fails with "reading {dir}".
    Result<std::vector<std::string>> delta_index_versions(std::string_view platform) const;

    // The bytes of the delta index for players of `version`, or nothing.
    // Fails with "reading {file}".
    Result<std::optional<std::string>> delta_index(std::string_view platform, std::string_view version) const;

    // Writes the delta index for players of `version`, durably. Fails with
    // the system error under "creating {dir}" or "writing {file}".
    Status write_delta_index(std::string_view platform, std::string_view version, std::string_view bytes) const;

    // Removes that index; one already gone is no error. Fails with
    // "removing {file}" over the system error.
    Status remove_delta_index(std::string_view platform, std::string_view version) const;

    // Flushes everything written to the file system that holds the store.
    // Fails with the system error under "syncing {dir}".
    Status sync() const;

private:
    Store(std::filesystem::path dir, util::Fd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
    std::filesystem::path at(std::string_view relative) const { return dir_ / relative; }
    Result<std::optional<StoredManifest>> read_manifest(const std::string& relative) const;
    Status write_signed(const std::string& relative, std::string_view bytes,
                        const std::optional<std::string>& signature) const;

    std::filesystem::path dir_;
    util::Fd lock_;  // held for the Store's life
};

}  // namespace kivpatch::cli
