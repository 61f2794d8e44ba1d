/*
 * Linux answers to the platform layer: the content and update platform keys, where data and logs
 * live, which executable and bundle are running, and restarting in place. The data and log paths
 * prefer an absolute XDG variable, fall back to HOME, and otherwise fail. running_bundle builds on
 * running_executable, and exec_self returns only when the restart fails.
 */
#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kiv::platform {

const std::string_view content_platform = "linux";

// The keys are chosen at build time by processor, and building for any other processor stops with
// an error.
std::span<const std::string_view> update_platform_keys() {
#if defined(__x86_64__)
    static constexpr std::array<std::string_view, 2> keys{"linux-x86_64-app", "linux-x86_64"};
#elif defined(__aarch64__)
    static constexpr std::array<std::string_view, 2> keys{"linux-aarch64-app", "linux-aarch64"};
#else
#error "unsupported processor"
#endif
    return keys;
}

kivpatch::Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
    // XDG: $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / identifier;
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        // For example, HOME=/home/a and identifier "x" give /home/a/.local/share/x. A relative
        // HOME is skipped as well.
        return std::filesystem::path(home) / ".local" / "share" / identifier;
    }
    return kivpatch::fail_msg("could not find the local data directory: neither XDG_DATA_HOME nor HOME is set");
}

kivpatch::Result<std::filesystem::path> log_file(std::string_view identifier) {
    // XDG: $XDG_STATE_HOME when set to an absolute path, else ~/.local/state.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / identifier / "launcher.log";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / ".local" / "state" / identifier / "launcher.log";
    }
    return kivpatch::fail_msg("could not find the log directory: neither XDG_STATE_HOME nor HOME is set");
}

kivpatch::Result<std::filesystem::path> running_executable() {
    std::error_code ec;
    // The /proc link names the file the kernel executed, whatever argv[0] says.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kivpatch::fail(kivpatch::Error::from(ec).context("finding the running launcher"));
    return exe;
}

kivpatch::Result<std::filesystem::path> running_bundle(std::string_view bundle_name) {
    auto exe = running_executable();
    if (!exe) return kivpatch::fail(exe.error());
    auto bundle = exe->parent_path();
    // Both the directory and the file must carry the name: with bundle_name "kiv", /opt/kiv/kiv
    // passes and /opt/kiv/bin fails.
    if (bundle.filename() != bundle_name || exe->filename() != bundle_name) {
        return kivpatch::fail_msg(
            fmt::format("{} is not the executable of a {} bundle directory", exe->string(), bundle_name));
    }
    return bundle;
}

// This builds the path that running_bundle checks for.
std::filesystem::path bundle_executable(const std::filesystem::path& bundle) { return bundle / bundle.filename(); }

kivpatch::Status exec_self(const std::filesystem::path& executable) {
    std::string program = executable.string();
    // The restarted process gets only its own path as argv[0], with no other arguments; execv
    // needs the null terminator.
    std::vector<char*> argv{program.data(), nullptr};
    ::execv(program.c_str(), argv.data());
    // This is reached only when execv fails, since success replaces the process, so errno still
    // holds its cause.
    return kivpatch::fail(kivpatch::Error::system(errno).context(fmt::format("restarting {}", program)));
}

}  // namespace kiv::platform
