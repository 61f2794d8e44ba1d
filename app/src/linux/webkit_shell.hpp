#pragma once

// The WebKitGTK window shell: the window `main` showing the embedded page,
// the page's global script object, and the ShellOps the commands use.

#include <functional>

#include "context.hpp"
#include "kivpatch/error.hpp"
#include "shell.hpp"

namespace kiv::shell {

// Takes one invoke from the page; returns false to decline it (the shell
// then answers with its unknown-command error).
using InvokeHandler = std::function<bool(const app::AppHandle&, app::Invoke&)>;

// Opens the window on this thread, which must be the process's main
// thread, and runs the event loop until the window is closed or a command
// asks the application to exit. Returns the exit code. Fails, before any
// window shows, when no display can be opened.
kivpatch::Result<int> run(const app::AppContext& context, InvokeHandler handler);

}  // namespace kiv::shell
