#pragma once

// One update from start to end, as the launcher and the kivpatch command
// both run it: the latest manifest, the plan against the install, and the
// apply that carries it out.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/progress.hpp"

namespace kivpatch::install {

// The steps of an update, in the order they run.
enum class Step { manifest, plan, apply };

// What a finished update did.
struct Updated {
    std::string version;                   // the release now installed
    std::optional<std::string> previous;   // the record's version before, if any
    Plan plan;                             // what was fetched and removed
    std::size_t removed = 0;               // dropped files really deleted
    bool changed = false;                  // needs_update(plan, had a record)
};

// A failed update: the step that failed and its error, unchanged.
struct UpdateFailure {
    Step step = Step::manifest;
    Error error;
};

struct UpdateHooks {
    // Every progress report of planning and applying, from any thread.
    ProgressFn progress;
    // Called on the caller's thread as each step ends well; `plan` is set
    // from the plan step on.
    std::function<void(Step, const Plan* plan)> step_done;
};

// Fetches the latest manifest of `platform`, plans against the install as
// `mode` says, and applies the plan (an empty plan too: that rewrites the
// install record). Fails with the failing step and its error as
// Installer::latest, Installer::plan or Installer::apply give it, or with
// "interrupted" when the installer's stop was requested between steps.
std::expected<Updated, UpdateFailure> update(const Installer& installer, std::string_view platform, Mode mode,
                                             const UpdateHooks& hooks);

}  // namespace kivpatch::install

namespace kivpatch {
using install::Updated;
using install::UpdateFailure;
using install::UpdateHooks;
}  // namespace kivpatch
