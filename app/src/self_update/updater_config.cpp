#include "self_update/updater_config.hpp"

#include "platform.hpp"

namespace kiv::self_update {

kivpatch::Result<UpdaterConfig> updater_config(const UpdateSettings& settings) {
    UpdaterConfig out;
    // Off by the build's own choice: no endpoint, and the facility quietly
    // declines to be built.
    if (settings.update_url.empty()) return out;
    auto bundle = platform::running_bundle(settings.package_name);
    if (!bundle) return kivpatch::fail(std::move(bundle.error()).context("self-update is off"));
    out.endpoints = {std::string(settings.update_url)};
    out.pubkey = std::string(settings.pubkey);
    out.current_version = std::string(settings.version);
    for (auto key : platform::update_platform_keys()) out.platform_keys.emplace_back(key);
    if (!settings.extra_ca_file.empty()) out.ca_file = std::filesystem::path(settings.extra_ca_file);
    out.bundle = std::move(*bundle);
    out.package_name = std::string(settings.package_name);
    return out;
}

}  // namespace kiv::self_update
