#pragma once

// Ctrl-C (SIGINT) and SIGTERM as a request to stop, for the engine to
// honour, rather than a death that leaves a half-drawn progress line.

#include <atomic>
#include <csignal>
#include <stop_token>
#include <thread>

namespace kivpatch::cli {

// While one lives, SIGINT and SIGTERM are blocked in the thread that made
// it and in every thread started after it, and one watcher thread takes
// them with sigwait: no signal handler runs amid the engine's work. The
// first signal requests a stop; a second one ends the process at once
// with 128 + the signal, for a user who will not wait. Make it before any
// other thread starts, and only one at a time.
class Interrupts {
public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // Requested once a signal has come.
    std::stop_token token() const { return source_.get_token(); }
    // The signal that asked to stop, or 0.
    int signal() const { return signal_.load(); }
    // The exit status a shell expects after that signal: 130, 143.
    int exit_status() const { return 128 + signal(); }

private:
    void watch();

    sigset_t set_{};
    sigset_t old_{};
    std::stop_source source_;
    std::atomic<int> signal_{0};
    std::atomic<bool> closing_{false};
    std::thread watcher_;
};

// What the user reads after a stop: the update can be resumed.
inline constexpr const char* interrupted_hint = "interrupted; run the same command again to resume";

}  // namespace kivpatch::cli
