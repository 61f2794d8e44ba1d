#pragma once

// What the self-update facility is built from: the compiled-in values for
// the shipped launcher, or a test's own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kivpatch/error.hpp"

namespace kiv::self_update {

struct UpdaterConfig {
    // Release document URLs, asked in turn.
    std::vector<std::string> endpoints;
    // Base64 of the minisign public-key text that signs releases.
    std::string pubkey;
    // The running launcher's version.
    std::string current_version;
    // Release-document platform keys, most specific first.
    std::vector<std::string> platform_keys;
    // An extra CA bundle for HTTPS (loopback test builds only).
    std::optional<std::filesystem::path> ca_file;
    // The installed bundle that an update replaces as a whole.
    std::filesystem::path bundle;
};

// The values compiled into this build, with the bundle that holds the
// running executable. Fails when that bundle cannot be found.
kivpatch::Result<UpdaterConfig> default_updater_config();

}  // namespace kiv::self_update
