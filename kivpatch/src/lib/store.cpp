#include "kivpatch/store.hpp"

#include <fmt/format.h>

namespace kivpatch::store {

std::string chunk_path(std::string_view digest) { return fmt::format("chunks/{}/{}", digest.substr(0, 2), digest); }

std::string manifest_path(std::string_view platform) { return fmt::format("{}/latest.json", platform); }

std::string releases_dir(std::string_view platform) { return fmt::format("{}/releases", platform); }

std::string release_path(std::string_view platform, std::string_view version) {
    return fmt::format("{}/releases/{}.json", platform, version);
}

std::string manifest_signature_path(std::string_view platform) {
    return fmt::format("{}{}", manifest_path(platform), signature_suffix);
}

}  // namespace kivpatch::store
