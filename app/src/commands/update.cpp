#include "commands/update.hpp"

#include <utility>

#include "installer.hpp"
#include "kivpatch/update.hpp"
#include "reporter.hpp"

namespace kiv::app {
namespace {

constexpr std::string_view failed = "update failed";

}  // namespace

std::expected<std::string, std::string> update(const AppHandle& app, const Settings& settings, bool repair,
                                               const LauncherLog& log) {
    auto engine = installer(app, settings);
    if (!engine) {
        log.write(failed, engine.error());
        return std::unexpected(std::move(engine.error()));
    }
    // The screen may get only the outermost message; the log always gets
    // the whole chain.
    auto refuse = [&log](const kivpatch::Error& error, std::string text) {
        log.write(failed, error.chain_form());
        return std::unexpected(std::move(text));
    };

    const auto mode = repair ? kivpatch::Mode::full : kivpatch::Mode::quick;
    // One reporter for every step, so the rate limit spans the phases.
    auto updated = kivpatch::install::update(*engine, settings.platform, mode, {.progress = reporter(app), .step_done = {}});
    if (!updated) {
        const auto& error = updated.error().error;
        // What the apply step says needs its causes to be of use on screen.
        return refuse(error, updated.error().step == kivpatch::install::Step::apply ? error.chain_form() : error.short_form());
    }
    return std::move(updated->version);
}

}  // namespace kiv::app
