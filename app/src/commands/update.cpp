#include "commands/update.hpp"

#include <utility>

#include "installer.hpp"
#include "reporter.hpp"

namespace kiv::app {

std::expected<std::string, std::string> update(const AppHandle& app, const Settings& settings, bool repair) {
    auto engine = installer(app, settings);
    if (!engine) return std::unexpected(std::move(engine.error()));

    auto latest = engine->latest(settings.platform);
    if (!latest) return std::unexpected(latest.error().short_form());

    // One reporter for both steps, so the rate limit spans the phases.
    const auto report = reporter(app);
    auto plan = engine->plan(*latest, repair ? kivpatch::Mode::full : kivpatch::Mode::quick, report);
    if (!plan) return std::unexpected(plan.error().short_form());
    // Even an empty plan is applied: that rewrites the install record.
    if (auto applied = engine->apply(*latest, *plan, report); !applied) {
        return std::unexpected(applied.error().chain_form());
    }
    return std::move(latest->version);
}

}  // namespace kiv::app
