#pragma once

// The bodies of the commands `check` and `update`, and the engine object
// every game command starts from.

#include <expected>
#include <string>

#include "kivpatch/install.hpp"
#include "records.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// The engine bound to the install directory (the shell's data directory
// joined with "game") and the content server. Touches nothing on disk.
// Fails with the shell's error text when the data directory is unknown.
std::expected<kivpatch::Installer, std::string> installer(const AppHandle& app, const Settings& settings);

// What is installed, whether the server answers and whether an update
// is needed: when files must change, and whenever there is no readable
// install record. An unreachable server is not a failure (`online` false).
// Fails with installer's text or planning's error in short form.
std::expected<Check, std::string> check(const AppHandle& app, const Settings& settings);

// Brings the install directory to the latest release and returns its
// version; `repair` digests every installed file instead of trusting the
// record. Fails with installer's text, the short form of a `latest` or
// planning error, or the whole chain of an apply error.
std::expected<std::string, std::string> update(const AppHandle& app, const Settings& settings, bool repair);

}  // namespace kiv::app
