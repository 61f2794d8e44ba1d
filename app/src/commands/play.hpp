#pragma once

// The body of the command `play`.

#include <expected>
#include <string>

#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// Starts the installed game at its launch path (platform::start_game, not
// waited for), then asks the shell to end the launcher with status 0.
// Fails with installer's text, "The game isn't installed yet." without a
// readable install record, or "Couldn't start the game: " and the
// system's error when the game cannot be started (a missing launch file
// included); the launcher then stays open.
std::expected<void, std::string> play(const AppHandle& app, const Settings& settings);

}  // namespace kiv::app
