#include "kivpatch/update.hpp"

#include <optional>
#include <string>
#include <utility>

#include "install/index_prefetch.hpp"

namespace kivpatch::install {

std::expected<Updated, UpdateFailure> update(const Installer& installer, std::string_view platform, Mode mode,
                                             const UpdateHooks& hooks) {
    auto step_done = [&](Step step, const Plan* plan) {
        if (hooks.step_done) hooks.step_done(step, plan);
    };
    auto failed = [](Step step, Error error) { return std::unexpected(UpdateFailure{step, std::move(error)}); };
    // Between steps nothing is half done, so a stop asked for meanwhile
    // ends the update there.
    auto stopped = [&] { return installer.options().stop.stop_requested(); };

    Updated updated;
    // The record's release is known before the manifest is: the delta
    // index for it travels beside the manifest, and is simply dropped
    // (cancelled on the way out) when apply needs none.
    std::optional<detail::IndexPrefetch> index;
    if (auto record = installer.installed()) {
        index.emplace(installer, std::string(platform), record->version);
        updated.previous = std::move(record->version);
    }

    auto latest = installer.latest(platform);
    if (!latest) return failed(Step::manifest, std::move(latest.error()));
    step_done(Step::manifest, nullptr);
    if (stopped()) return failed(Step::plan, Error::msg(std::string(interrupted_message)));

    auto plan = installer.plan(*latest, mode, hooks.progress);
    if (!plan) return failed(Step::plan, std::move(plan.error()));
    step_done(Step::plan, &*plan);
    if (stopped()) return failed(Step::apply, Error::msg(std::string(interrupted_message)));

    auto applied = installer.apply(*latest, *plan, hooks.progress, index ? &*index : nullptr);
    if (!applied) return failed(Step::apply, std::move(applied.error()));
    step_done(Step::apply, &*plan);
    updated.removed = applied->removed;

    updated.changed = needs_update(*plan, updated.previous.has_value());
    updated.version = std::move(latest->version);
    updated.plan = std::move(*plan);
    return updated;
}

}  // namespace kivpatch::install
