#pragma once

// What the self-update facility is built from: the compiled-in values for
// the shipped launcher, or a test's own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
    // The launcher's package name: the executable inside a bundle, the
    // name an archive's bundle must carry, and the user agent's product.
    std::string package_name;
};

// What a build compiles in for self-update.
struct UpdateSettings {
    std::string_view update_url;  // empty: self-update is off
    std::string_view pubkey;
    std::string_view version;
    std::string_view extra_ca_file;  // empty: the system's CAs alone
    std::string_view package_name;   // the bundle and its executable
};

// The configuration for `settings` and the bundle that holds the running
// executable; no endpoint when there is no update URL. Fails under
// "self-update is off" when the running executable is not in a bundle of
// its own (platform::running_bundle).
kivpatch::Result<UpdaterConfig> updater_config(const UpdateSettings& settings);

}  // namespace kiv::self_update
