#include "settings.hpp"

#include <fmt/format.h>

#include "config.hpp"
#include "platform.hpp"

namespace kiv::app {

Settings default_settings() {
    Settings settings;
    settings.content_url = std::string(config::content_url);
    settings.platform = std::string(platform::content_platform);
    settings.installer.agent.user_agent = fmt::format("{}/{}", config::package_name, config::version);
    if (!config::extra_ca_file.empty()) settings.installer.agent.ca_file = std::filesystem::path(config::extra_ca_file);
    auto key = compiled_content_key();
    // Unreachable past start-up; should it happen, a key that matches no
    // signature refuses every manifest instead of trusting them all.
    settings.installer.content_key = key ? *key : kivpatch::minisign::PublicKey{};
    return settings;
}

kivpatch::Result<std::optional<kivpatch::minisign::PublicKey>> compiled_content_key() {
    if (config::content_pubkey.empty()) return std::nullopt;
    auto key = kivpatch::minisign::parse_public_key(config::content_pubkey);
    if (!key) return kivpatch::fail(std::move(key.error()).context("reading the content public key"));
    return *key;
}

self_update::UpdateSettings compiled_update_settings() {
    return {.update_url = config::update_url,
            .pubkey = config::update_pubkey,
            .version = config::version,
            .extra_ca_file = config::extra_ca_file,
            .package_name = config::package_name};
}

}  // namespace kiv::app
