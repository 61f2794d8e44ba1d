#pragma once

// The body of the command `check`.

#include <expected>
#include <string>

#include "launcher_log.hpp"
#include "records.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// What is installed, whether the server answers and whether an update
// is needed: when files must change, and whenever there is no readable
// install record. An unreachable server is not a failure (`online` false).
// Sends "checking" progress when planning digests files. Writes why the
// server counted as offline, and every failure's whole chain, to `log`.
// Fails with installer's text or planning's error in short form.
std::expected<Check, std::string> check(const AppHandle& app, const Settings& settings, const LauncherLog& log);

}  // namespace kiv::app
