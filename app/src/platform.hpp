#pragma once

// Everything that differs between the macOS and the Linux build, apart
// from the window shell itself. One implementation per platform folder.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kivpatch/error.hpp"

namespace kiv::platform {

// The content server's platform name ("mac", "linux").
extern const std::string_view content_platform;
// Release-document platform keys, most specific first.
std::span<const std::string_view> update_platform_keys();

// Starts the game at `launch_path` as a process of its own, not waited
// for and not ended with the launcher (macOS: "open" with the path; Linux:
// the file itself, in a new session, from its own folder, with standard
// input from /dev/null and the environment the launcher was started
// with). Returns once the game is running. Fails with "starting {path}"
// over the system error when it cannot be started: no executable bit
// (13), a missing file or interpreter (2), a file the system cannot run (8).
kivpatch::Status start_game(const std::filesystem::path& launch_path);

// The per-user local data directory for `identifier`.
kivpatch::Result<std::filesystem::path> local_data_dir(std::string_view identifier);

// Where the launcher keeps its log for `identifier` (Linux:
// "launcher.log" in $XDG_STATE_HOME/<identifier>, else in
// ~/.local/state/<identifier>). Not created. Fails when neither the
// variable nor the home directory is set.
kivpatch::Result<std::filesystem::path> log_file(std::string_view identifier);

// The running executable.
kivpatch::Result<std::filesystem::path> running_executable();
// The bundle that holds the running executable: the directory a launcher
// update replaces as a whole. Only a bundle as the install lays it out
// counts: a directory named `bundle_name` holding the running executable
// under that same name. Fails for anything else (an executable copied to
// ~/.local/bin, a build tree), whose neighbours an update must not touch.
kivpatch::Result<std::filesystem::path> running_bundle(std::string_view bundle_name);
// The executable inside a bundle directory: named like the directory.
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);

// Replaces this process with `executable`. Returns only on failure.
kivpatch::Status exec_self(const std::filesystem::path& executable);

// A lock that one launcher of a user holds while it runs. Released when
// dropped, when the process ends and when it replaces itself (exec_self),
// and never inherited by the game.
class InstanceLock {
public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    int fd_;
};

// Takes the lock file `path` without waiting, creating it and its
// directory. Returns nothing when another process holds it. Fails with
// "locking {path}" over the system error when the file cannot be created
// or locked.
kivpatch::Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& path);

}  // namespace kiv::platform
