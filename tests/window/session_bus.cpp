/*
 * Starts a private dbus-daemon listening on a socket in its own temporary directory, and reads the
 * bus address from the file that receives the daemon's standard output.
 */
#include "session_bus.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "kivtest/files.hpp"

namespace kiv::testing {

SessionBus::SessionBus() {
    // --print-address writes the address once the bus listens.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                 "--address=unix:path=" + (dir_ / "bus").string()},
        SpawnOptions{.stdout_path = dir_ / "address", .stderr_path = dir_ / "dbus.log", .env = {}, .cwd = {}});
    // Polls every 20 ms for up to 30 s. A trailing newline shows the address was written whole,
    // and a daemon that has exited ends the wait early so the error includes its log.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = read_file(dir_ / "address");
        if (text.ends_with('\n')) {
            address_ = text.substr(0, text.size() - 1);
            return;
        }
        if (!process_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("dbus-daemon did not start: " + read_file(dir_ / "dbus.log"));
}

}  // namespace kiv::testing
