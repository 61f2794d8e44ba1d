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
    return settings;
}

}  // namespace kiv::app
