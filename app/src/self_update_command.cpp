/*
 * Hands the page's self-update command to the self-update facility with its default configuration.
 */
#include "self_update_command.hpp"

#include "self_update/command.hpp"

namespace kiv::app {

std::expected<void, std::string> self_update_command(const AppHandle& app) {
    return self_update::run(app, self_update::default_updater_config());
}

}  // namespace kiv::app
