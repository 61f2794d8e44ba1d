#pragma once

// Where a release's parts lie in a content store. The paths are relative,
// with "/" separators: the same text names a file below the store's
// directory and, after the content server's base URL and a "/", its URL.

#include <string>
#include <string_view>

namespace kivpatch::store {

// "chunks/{first two characters}/{digest}": the zstd object of a chunk.
std::string chunk_path(std::string_view digest);

// "{platform}/latest.json": the latest manifest published for `platform`.
std::string manifest_path(std::string_view platform);

// "{platform}/releases": where the manifest of every published release of
// `platform` is kept, so that an earlier one can be made the latest again.
std::string releases_dir(std::string_view platform);

// "{platform}/releases/{version}.json": the kept manifest of one release.
std::string release_path(std::string_view platform, std::string_view version);

// A signed file's minisign signature lies beside it, under its name and
// this suffix ("linux/latest.json.minisig").
inline constexpr std::string_view signature_suffix = ".minisig";

// "{platform}/latest.json.minisig": the signature of that manifest.
std::string manifest_signature_path(std::string_view platform);

}  // namespace kivpatch::store
