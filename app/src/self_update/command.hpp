#pragma once

#include <expected>
#include <string>

#include "kivpatch/error.hpp"
#include "self_update/updater_config.hpp"
#include "shell.hpp"

namespace kiv::self_update {

// The body of `self_update`. Returns (null to the page) when the facility
// cannot be set up, the check fails, or no newer release exists (for a
// failed `config` after one line on standard error saying why); once a
// newer release is found it sends one "launcher" progress event, then
// downloads, verifies and installs it and restarts through `app`. Fails
// with the facility's whole error chain when that download, verification,
// installation or restart fails. Returns after a restart only when the
// shell's restart returns success (as a test shell does).
std::expected<void, std::string> run(const app::AppHandle& app, const kivpatch::Result<UpdaterConfig>& config);

}  // namespace kiv::self_update
