#include "interrupts.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace kivpatch::cli {

Interrupts::Interrupts() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Threads inherit the mask, so the engine's workers, the pools and
    // the resolver's threads never take the signal themselves.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    watcher_ = std::thread([this] { watch(); });
}

Interrupts::~Interrupts() {
    closing_.store(true);
    // Wakes the watcher; with `closing_` set it takes this as its cue.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void Interrupts::watch() {
    for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0 || closing_.load()) return;
        if (signal_.load() == 0) {
            signal_.store(sig);
            source_.request_stop();
            continue;
        }
        // Asked twice: the user will not wait for the workers. Staging is
        // as resumable as after a power cut.
        const std::string line = fmt::format("\nkivpatch: {}\n", interrupted_hint);
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
        std::_Exit(128 + sig);
    }
}

}  // namespace kivpatch::cli
