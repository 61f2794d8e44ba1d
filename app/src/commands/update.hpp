#pragma once

// The body of the command `update`.

#include <expected>
#include <string>

#include "launcher_log.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// Brings the install directory to the latest release and returns its
// version; `repair` digests every installed file instead of trusting the
// record. Fails with installer's text, the short form of a `latest` or
// planning error, or the whole chain of an apply error; whichever form the
// screen gets, `log` gets the whole chain.
std::expected<std::string, std::string> update(const AppHandle& app, const Settings& settings, bool repair,
                                               const LauncherLog& log);

}  // namespace kiv::app
