#pragma once

// Where a release's parts lie in a content store. The paths are relative,
// with "/" separators: the same text names a file below the store's
// directory and, after the content server's base URL and a "/", its URL.

#include <optional>
#include <string>
#include <string_view>

namespace kivpatch::store {

// The directory of every chunk object, beside the platforms' directories.
inline constexpr std::string_view chunks_dir = "chunks";

// "chunks/{first two characters}": where the objects of the digests that
// begin with those two characters lie.
std::string chunk_dir(std::string_view digest);

// "chunks/{first two characters}/{digest}": the zstd object of a chunk.
std::string chunk_path(std::string_view digest);

// The directory of every delta object, beside the chunks'.
inline constexpr std::string_view deltas_dir = "deltas";

// "deltas/{first two characters}/{digest}": a delta object, named by the
// digest of its own bytes.
std::string delta_dir(std::string_view digest);
std::string delta_path(std::string_view digest);

// "{platform}/deltas": the delta indexes of `platform`, one per earlier
// release whose players they serve.
std::string delta_indexes_dir(std::string_view platform);

// "{platform}/deltas/{version}.json": the deltas from release `version`.
std::string delta_index_path(std::string_view platform, std::string_view version);

// "{platform}/latest.json": the latest manifest published for `platform`.
std::string manifest_path(std::string_view platform);

// "{platform}/releases": where the manifest of every published release of
// `platform` is kept, so that an earlier one can be made the latest again.
std::string releases_dir(std::string_view platform);

// "{platform}/releases/{version}.json": the kept manifest of one release.
std::string release_path(std::string_view platform, std::string_view version);

// The version whose kept manifest is the file `name` in a releases_dir
// ("1.2.0.json" is 1.2.0's), or nothing for a name no release has.
std::optional<std::string_view> kept_version(std::string_view name);

// A signed file's minisign signature lies beside it, under its name and
// this suffix ("linux/latest.json.minisig").
inline constexpr std::string_view signature_suffix = ".minisig";

// "{path}.minisig": the signature of the file at `path`.
std::string signature_path(std::string_view path);

// "{platform}/latest.json.minisig": the signature of that manifest.
std::string manifest_signature_path(std::string_view platform);

}  // namespace kivpatch::store
