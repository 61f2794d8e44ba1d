/*
 * Builds the launcher's settings from compiled-in values. content_urls splits the content address
 * list into a server and its mirrors, limit_rate reads the player's download cap from the
 * environment, and compiled_content_key parses the signing key. default_settings combines them and
 * relies on start-up having already checked the key and the cap.
 */
#include "settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "config.hpp"
#include "platform.hpp"

namespace kiv::app {

Settings default_settings() {
    Settings settings;
    auto urls = content_urls(config::content_url);
    if (!urls.empty()) {
        settings.content_url = urls.front();
        // The first address is the server and every later one becomes a mirror, so a single
        // address leaves no mirrors.
        settings.installer.mirrors.assign(urls.begin() + 1, urls.end());
    }
    settings.platform = std::string(platform::content_platform);
    settings.installer.agent.user_agent = fmt::format("{}/{}", config::package_name, config::version);
    if (!config::extra_ca_file.empty()) settings.installer.agent.ca_file = std::filesystem::path(config::extra_ca_file);
    auto key = compiled_content_key();
    // Unreachable past start-up; should it happen, a key that matches no
    // signature refuses every manifest instead of trusting them all.
    settings.installer.content_key = key ? *key : kivpatch::minisign::PublicKey{};
    // A cap that does not parse becomes 0, the same as when it is unset.
    settings.installer.agent.max_rate = limit_rate().value_or(0);
    return settings;
}

std::vector<std::string> content_urls(std::string_view text) {
    std::vector<std::string> urls;
    while (!text.empty()) {
        // find returns npos when no space is left, and min clamps that to the rest of the text.
        // For example, "a  b" yields "a", then an empty piece that end > 0 skips, then "b".
        const std::size_t end = std::min(text.find(' '), text.size());
        if (end > 0) urls.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return urls;
}

kivpatch::Result<std::uint64_t> limit_rate() {
    const char* text = std::getenv("KIV_LIMIT_RATE");
    if (text == nullptr || *text == '\0') return 0;
    auto rate = kivpatch::http::parse_rate(text);
    if (!rate) return kivpatch::fail(std::move(rate.error()).context("KIV_LIMIT_RATE"));
    return *rate;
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
