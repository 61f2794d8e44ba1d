#include "self_update/updater_config.hpp"

#include "config.hpp"
#include "platform.hpp"

namespace kiv::self_update {

kivpatch::Result<UpdaterConfig> default_updater_config() {
    auto bundle = platform::running_bundle();
    if (!bundle) return kivpatch::fail(bundle.error());
    UpdaterConfig out;
    out.endpoints = {std::string(config::update_url)};
    out.pubkey = std::string(config::update_pubkey);
    out.current_version = std::string(config::version);
    for (auto key : platform::update_platform_keys()) out.platform_keys.emplace_back(key);
    if (!config::extra_ca_file.empty()) out.ca_file = std::filesystem::path(config::extra_ca_file);
    out.bundle = std::move(*bundle);
    return out;
}

}  // namespace kiv::self_update
