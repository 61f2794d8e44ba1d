#include "kivpatch/store.hpp"

#include <fmt/format.h>

namespace kivpatch::store {

std::string chunk_path(std::string_view digest) { return fmt::format("chunks/{}/{}", digest.substr(0, 2), digest); }

std::string manifest_path(std::string_view platform) { return fmt::format("{}/latest.json", platform); }

std::string manifest_signature_path(std::string_view platform) {
    return fmt::format("{}{}", manifest_path(platform), signature_suffix);
}

}  // namespace kivpatch::store
