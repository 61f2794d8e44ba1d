/*
 * Runs the check command: it builds the engine, then lets kivpatch's check decide what is
 * installed and whether to update. Failures go to the log as whole chains and to the caller in
 * shorter text.
 */
#include "commands/check.hpp"

#include <utility>

#include "installer.hpp"
#include "kivpatch/check.hpp"
#include "reporter.hpp"

namespace kiv::app {

std::expected<Check, std::string> check(const AppHandle& app, const Settings& settings, const LauncherLog& log) {
    auto engine = installer(app, settings);
    if (!engine) {
        log.write("check failed", engine.error());
        return std::unexpected(std::move(engine.error()));
    }
    // One reporter is passed in, so planning can send "checking" progress.
    auto checked = kivpatch::install::check(*engine, settings.platform, reporter(app));
    if (!checked) {
        log.write("check failed", checked.error().chain_form());
        return std::unexpected(checked.error().short_form());
    }
    // The screen only says it cannot reach the server; the log says why.
    if (checked->offline_cause) log.write("check: offline", checked->offline_cause->chain_form());
    return std::move(*checked);
}

}  // namespace kiv::app
