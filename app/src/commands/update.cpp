#include "commands/update.hpp"

#include <utility>

#include "installer.hpp"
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

    auto latest = engine->latest(settings.platform);
    if (!latest) return refuse(latest.error(), latest.error().short_form());

    // One reporter for both steps, so the rate limit spans the phases.
    const auto report = reporter(app);
    auto plan = engine->plan(*latest, repair ? kivpatch::Mode::full : kivpatch::Mode::quick, report);
    if (!plan) return refuse(plan.error(), plan.error().short_form());
    // Even an empty plan is applied: that rewrites the install record.
    if (auto applied = engine->apply(*latest, *plan, report); !applied) {
        return refuse(applied.error(), applied.error().chain_form());
    }
    return std::move(latest->version);
}

}  // namespace kiv::app
