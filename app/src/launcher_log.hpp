#pragma once

// The launcher's own log: one file a support desk can ask for, holding
// the full error chain of every failed command and the reason behind an
// "offline" check, which the screen shows only in short.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace kiv::app {

class LauncherLog {
public:
    // Past this size the file is renamed to "<name>.1" (replacing the one
    // before) and a new one begun, so the two stay under twice this.
    static constexpr std::uint64_t default_rotate_at = 128u * 1024u;

    // A log that writes nothing.
    LauncherLog() = default;
    // A log in `file` (none: writes nothing), whose directory is made on
    // the first write.
    explicit LauncherLog(std::optional<std::filesystem::path> file, std::uint64_t rotate_at = default_rotate_at);
    LauncherLog(const LauncherLog&) = delete;
    LauncherLog& operator=(const LauncherLog&) = delete;

    // Appends "<UTC time> <command>: <text>" as one line (line breaks in
    // `text` become spaces). Never fails: a log that cannot be written
    // must not turn into a failure of the command it describes. Safe to
    // call from several threads at once.
    void write(std::string_view command, std::string_view text) const;

    const std::optional<std::filesystem::path>& file() const { return file_; }

private:
    std::optional<std::filesystem::path> file_;
    std::uint64_t rotate_at_ = default_rotate_at;
    mutable std::mutex mutex_;
};

// A log that writes nothing, for callers that keep none.
const LauncherLog& no_log();

}  // namespace kiv::app
