#pragma once

// The body of the command `play`.

#include <expected>
#include <string>

#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// Starts the platform's opener with the installed game's launch path as
// its only argument (no shell in between, not waited for), then asks the
// shell to end the launcher with status 0. Whether the launch path exists
// is the opener's business. Fails with installer's text, "The game isn't
// installed yet." without a readable install record, or "Couldn't start
// the game: " and the system's error when the opener cannot be started.
std::expected<void, std::string> play(const AppHandle& app, const Settings& settings);

}  // namespace kiv::app
