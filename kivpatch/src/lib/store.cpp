/*
 * Builds store-relative paths for chunks, deltas, delta indexes, manifests, releases and signature
 * files from digests, platforms and versions.
 */
#include "kivpatch/store.hpp"

#include <fmt/format.h>

namespace kivpatch::store {
namespace {

constexpr std::string_view kept_suffix = ".json";

}  // namespace

// Objects fan out by the digest's first two characters, so a digest starting "ab" lands under
// chunks_dir/ab/.
std::string chunk_dir(std::string_view digest) { return fmt::format("{}/{}", chunks_dir, digest.substr(0, 2)); }

std::string chunk_path(std::string_view digest) { return fmt::format("{}/{}", chunk_dir(digest), digest); }

std::string delta_dir(std::string_view digest) { return fmt::format("{}/{}", deltas_dir, digest.substr(0, 2)); }

std::string delta_path(std::string_view digest) { return fmt::format("{}/{}", delta_dir(digest), digest); }

std::string delta_indexes_dir(std::string_view platform) { return fmt::format("{}/{}", platform, deltas_dir); }

std::string delta_index_path(std::string_view platform, std::string_view version) {
    // The file is named "<version>.json", so kept_version can recover the version from a directory
    // entry.
    return fmt::format("{}/{}{}", delta_indexes_dir(platform), version, kept_suffix);
}

std::string manifest_path(std::string_view platform) { return fmt::format("{}/latest.json", platform); }

std::string releases_dir(std::string_view platform) { return fmt::format("{}/releases", platform); }

std::string release_path(std::string_view platform, std::string_view version) {
    return fmt::format("{}/{}{}", releases_dir(platform), version, kept_suffix);
}

std::optional<std::string_view> kept_version(std::string_view name) {
    // Something must come before the suffix: "1.2.3.json" gives "1.2.3", while ".json" and "1.2.3"
    // give nothing.
    if (name.size() <= kept_suffix.size() || !name.ends_with(kept_suffix)) return std::nullopt;
    return name.substr(0, name.size() - kept_suffix.size());
}

// A signature lies next to the file it signs, at that file's path plus signature_suffix.
std::string signature_path(std::string_view path) { return fmt::format("{}{}", path, signature_suffix); }

std::string manifest_signature_path(std::string_view platform) { return signature_path(manifest_path(platform)); }

}  // namespace kivpatch::store
