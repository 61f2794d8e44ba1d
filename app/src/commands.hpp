#pragma once

#include "runtime.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// Dispatches one invoke from the page by its exact command name: `play`
// runs here, `check`, `update` and `self_update` on tasks of `runtime`.
// Returns false (leaving `invoke` unanswered) for any other name; the
// shell then answers with its unknown-command error. Every invoke it
// takes is answered exactly once.
bool handle_invoke(const AppHandle& app, Runtime& runtime, Invoke& invoke);

// The same with explicit settings in place of the compiled-in ones.
bool handle_invoke(const AppHandle& app, Runtime& runtime, Invoke& invoke, const Settings& settings);

}  // namespace kiv::app
