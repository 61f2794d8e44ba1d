#pragma once

// The body of the command `self_update`.

#include <expected>
#include <string>

#include "kivpatch/error.hpp"
#include "launcher_log.hpp"
#include "self_update/updater_config.hpp"
#include "shell.hpp"

namespace kiv::app {

// Brings the launcher itself up to date and restarts it. Returns (null to
// the page) when the facility cannot be set up, the check fails, or no
// newer release exists (for a failed `config` after one line on standard
// error saying why); once a newer release is found it sends one "launcher"
// progress event, then downloads, verifies and installs it and restarts
// through `app`. Fails with the facility's whole error chain when that
// download, verification, installation or restart fails. Returns after a
// restart only when the shell's restart returns success (as a test shell
// does). The quiet failures go to `log` with their whole chain.
std::expected<void, std::string> self_update(const AppHandle& app,
                                             const kivpatch::Result<kiv::self_update::UpdaterConfig>& config,
                                             const LauncherLog& log = no_log());

}  // namespace kiv::app
