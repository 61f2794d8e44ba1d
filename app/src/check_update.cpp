/*
 * Builds the install engine and runs the check and update flows on it. Both flows go installer,
 * then latest release, then plan, and update also applies the plan. Engine errors become text,
 * either the short form or the whole chain depending on the step.
 */
#include "check_update.hpp"

#include <utility>

#include "reporter.hpp"

namespace kiv::app {

std::expected<kivpatch::Installer, std::string> installer(const AppHandle& app, const Settings& settings) {
    auto data_dir = app.local_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error().chain_form());
    // The engine is rooted at the data directory joined with "game".
    return kivpatch::Installer(*data_dir / "game", settings.content_url, settings.installer);
}

std::expected<Check, std::string> check(const AppHandle& app, const Settings& settings) {
    auto engine = installer(app, settings);
    if (!engine) return std::unexpected(std::move(engine.error()));

    Check result;
    // Without a readable install record, `installed` stays empty, and that counts toward needing
    // an update below.
    if (auto record = engine->installed()) result.installed = std::move(record->version);

    auto latest = engine->latest(settings.platform);
    // Offline is a state the screen shows, not a failure.
    if (!latest) return result;

    // Check always plans in quick mode, trusting the record rather than digesting every file.
    auto plan = engine->plan(*latest, kivpatch::Mode::quick, reporter(app));
    if (!plan) return std::unexpected(plan.error().short_form());
    result.online = true;
    // The decision combines the plan with whether any install record was read.
    result.needs_update = kivpatch::install::needs_update(*plan, result.installed.has_value());
    return result;
}

std::expected<std::string, std::string> update(const AppHandle& app, const Settings& settings, bool repair) {
    auto engine = installer(app, settings);
    if (!engine) return std::unexpected(std::move(engine.error()));

    auto latest = engine->latest(settings.platform);
    // Unlike check, an unreachable server here is a failure.
    if (!latest) return std::unexpected(latest.error().short_form());

    // One reporter for both steps, so the rate limit spans the phases.
    const auto report = reporter(app);
    auto plan = engine->plan(*latest, repair ? kivpatch::Mode::full : kivpatch::Mode::quick, report);
    if (!plan) return std::unexpected(plan.error().short_form());
    // Even an empty plan is applied: that rewrites the install record.
    if (auto applied = engine->apply(*latest, *plan, report); !applied) {
        return std::unexpected(applied.error().chain_form());
    }
    // Answers with the version of the release just applied.
    return std::move(latest->version);
}

}  // namespace kiv::app
