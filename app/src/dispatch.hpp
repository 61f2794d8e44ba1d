#pragma once

// The invoke handler: the four commands by name, one game command at a
// time, and the tasks that run them.

#include <filesystem>
#include <optional>
#include <utility>

#include "command_gate.hpp"
#include "launcher_log.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace kiv::app {

// What the invoke handler keeps for the life of the process.
struct Backend {
    // Without a file the log writes nothing (tests that do not look at it).
    explicit Backend(std::optional<std::filesystem::path> log_file = std::nullopt)
        : log(std::move(log_file)) {}

    // Declared before the runtime, so both outlive the tasks using them.
    CommandGate gate;
    // Every failed command's whole error chain, and why a check found
    // the server offline.
    LauncherLog log;
    Runtime runtime;
};

// Dispatches one invoke from the page by its exact command name: `play`
// runs here, `check`, `update` and `self_update` on tasks of the runtime.
// A `check`, `update` or `play` that arrives while one of those three is
// still running is answered at once with busy_text, never queued.
// Returns false (leaving `invoke` unanswered) for any other name; the
// shell then answers with its unknown-command error. Every invoke it
// takes is answered exactly once.
bool handle_invoke(const AppHandle& app, Backend& backend, Invoke& invoke);

// The same with explicit settings in place of the compiled-in ones.
bool handle_invoke(const AppHandle& app, Backend& backend, Invoke& invoke, const Settings& settings);

}  // namespace kiv::app
