// Starting the game on Linux: the launch file itself is executed. The
// desktop's opener (xdg-open) would pick an application by file type and
// open a launch script in an editor, or find no handler for a binary.

#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kiv::platform {
namespace {

// Start-up tokens that name the launcher's own window to the desktop; the
// toolkit consumes them, and the game must not present them as its own.
constexpr std::array<std::string_view, 2> launcher_only_variables{"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};

bool launcher_only(std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    for (auto own : launcher_only_variables) {
        if (name == own) return true;
    }
    return false;
}

// The environment the launcher was started with: whatever the launcher, its
// toolkit or a library constructor sets in this process for the window's
// sake (rendering switches and the like) must not reach the game. The
// kernel keeps the block that exec handed the process, which setenv and
// unsetenv leave alone; without /proc the current environment has to do.
std::vector<std::string> start_environment() {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/environ", std::ios::binary);
    if (in) {
        for (std::string entry; std::getline(in, entry, '\0');) {
            if (!entry.empty() && !launcher_only(entry)) out.push_back(std::move(entry));
        }
        if (!in.bad()) return out;
        out.clear();
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!launcher_only(*entry)) out.emplace_back(*entry);
    }
    return out;
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int failed = 0;

    SpawnSetup() {
        failed = posix_spawnattr_init(&attr);
        if (failed == 0 && (failed = posix_spawn_file_actions_init(&actions)) != 0) posix_spawnattr_destroy(&attr);
    }
    ~SpawnSetup() {
        if (failed != 0) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

kivpatch::Status start_game(const std::filesystem::path& launch_path) {
    SpawnSetup setup;
    if (setup.failed != 0) return kivpatch::fail(kivpatch::Error::system(setup.failed));

    // A session of its own: closing the launcher's terminal, or a signal to
    // the launcher's process group, does not reach the game. Default signal
    // handling and an empty mask, not what the toolkit set up for itself.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // Games load their data relative to themselves. Nothing to read from
    // the launcher's input; output goes where the launcher's goes. The
    // launcher's own descriptors (display, web process, files) stay behind.
    const std::string folder = launch_path.parent_path().empty() ? "." : launch_path.parent_path().string();
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (rc != 0) return kivpatch::fail(kivpatch::Error::system(rc));

    // Absolute, since the child has changed its folder before the exec.
    std::error_code ec;
    std::string program = std::filesystem::absolute(launch_path, ec).string();
    if (ec) return kivpatch::fail(kivpatch::Error::from(ec));
    const auto environment = start_environment();
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};

    // glibc reports a failed chdir or exec as posix_spawn's own result, so
    // a file without its executable bit or a missing interpreter is seen
    // here rather than lost in the child.
    pid_t pid = -1;
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, env.data());
    if (rc != 0) return kivpatch::fail(kivpatch::Error::system(rc).context(fmt::format("starting {}", program)));

    // The launcher normally ends right away; should it live on, the game's
    // exit status is still collected so that it does not linger as a
    // zombie. Only this pid: the toolkit's own children are left alone.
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

}  // namespace kiv::platform
