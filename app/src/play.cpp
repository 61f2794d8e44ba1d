#include "play.hpp"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "check_update.hpp"
#include "kivpatch/error.hpp"
#include "platform.hpp"

extern char** environ;

namespace kiv::app {
namespace {

// Starts `program`, looked up in PATH, with exactly one argument.
// Fails with the system error of the start (a missing program included).
kivpatch::Status start_detached(std::string program, std::string argument) {
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return kivpatch::fail(kivpatch::Error::system(rc));
    // The game gets default signal handling and an empty signal mask,
    // not whatever the window toolkit set up for the launcher.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return kivpatch::fail(kivpatch::Error::system(rc));

    // Nobody waits for the opener, but its exit status must still be
    // collected or it lingers as a zombie while the launcher lives. A
    // thread that only reaps this one pid leaves every other child (the
    // toolkit's own) alone, which ignoring SIGCHLD would not.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper the zombie goes when the launcher ends.
    }
    return {};
}

}  // namespace

std::expected<void, std::string> play(const AppHandle& app, const Settings& settings) {
    auto engine = installer(app, settings);
    if (!engine) return std::unexpected(std::move(engine.error()));

    auto record = engine->installed();
    if (!record) return std::unexpected(std::string("The game isn't installed yet."));

    auto started = start_detached(std::string(platform::opener), engine->launch_path(*record).string());
    if (!started) return std::unexpected("Couldn't start the game: " + started.error().chain_form());

    app.exit(0);
    return {};
}

}  // namespace kiv::app
