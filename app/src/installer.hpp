#pragma once

// The engine object every game command starts from.

#include <expected>
#include <string>

#include "kivpatch/install.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// The engine bound to the install directory (the shell's data directory
// joined with "game") and the content server. Touches nothing on disk.
// Fails with the shell's error text when the data directory is unknown.
std::expected<kivpatch::Installer, std::string> installer(const AppHandle& app, const Settings& settings);

}  // namespace kiv::app
