#pragma once

// The body of the command `self_update`.

#include <expected>
#include <string>

#include "shell.hpp"

namespace kiv::app {

// Brings the launcher itself up to date and restarts it; returns (null
// to the page) when there is nothing to do or the update server cannot
// be asked. Fails with the self-update facility's text when a found
// release cannot be downloaded, verified or installed.
std::expected<void, std::string> self_update_command(const AppHandle& app);

}  // namespace kiv::app
