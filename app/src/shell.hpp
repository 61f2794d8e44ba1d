#pragma once

// The seam between the back end and the window shell. The back end and
// main include only this header (and platform.hpp); each shell (WebKitGTK
// on Linux, WKWebView on macOS, the in-process one of the tests)
// implements ShellOps and delivers invokes to handle_invoke. The window
// shell's `run` is built from the platform's folder, picked by CMake.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kivpatch/error.hpp"

namespace kiv::app {

// In context.hpp; the back end has no need of the page's files.
struct AppContext;

// What a command may ask of the shell. Every operation is callable from
// any thread.
class ShellOps {
public:
    virtual ~ShellOps() = default;
    // Sends `payload_json` as the event `name` to every listener of every
    // web view. Returns false when it could not be sent.
    virtual bool emit(std::string_view name, std::string payload_json) = 0;
    // The application's per-user local data directory (not created).
    virtual kivpatch::Result<std::filesystem::path> local_data_dir() = 0;
    // Ends the application with `code` once the event loop gets to it.
    virtual void exit(int code) = 0;
    // Replaces this process with a fresh start of the installed launcher.
    // Returns only when that could not be done.
    virtual kivpatch::Status restart() = 0;
};

// The application handle: cheap to copy, safe to move to other threads.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<ShellOps> ops) : ops_(std::move(ops)) {}

    bool emit(std::string_view name, std::string payload_json) const {
        return ops_->emit(name, std::move(payload_json));
    }
    kivpatch::Result<std::filesystem::path> local_data_dir() const { return ops_->local_data_dir(); }
    void exit(int code) const { ops_->exit(code); }
    kivpatch::Status restart() const { return ops_->restart(); }

private:
    std::shared_ptr<ShellOps> ops_;
};

// The one-shot answer to an invoke. An invoke is settled exactly once: a
// responder dropped unanswered rejects with "the command ended without an
// answer" rather than leaving the page's promise pending.
class Responder {
public:
    // ok = true: `json` is the result; ok = false: `json` is the error value
    // (a JSON string).
    using Fn = std::function<void(bool ok, std::string json)>;

    explicit Responder(Fn fn) : fn_(std::move(fn)) {}
    Responder(Responder&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Answers with a JSON value.
    void resolve(std::string json);
    // Answers with an error text, sent as a JSON string.
    void reject(std::string_view text);

private:
    Fn fn_;
};

// One call from the page.
struct Invoke {
    std::string command;
    std::string args;  // a JSON object ("{}" when the page passed none)
    Responder responder;
};

}  // namespace kiv::app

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
