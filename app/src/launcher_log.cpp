#include "launcher_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kivpatch/util/file.hpp"

namespace kiv::app {
namespace {

// A chain of a few contexts and a cause fits easily; a runaway text (a
// whole response body in an error) must not crowd out the lines before it.
constexpr std::size_t line_limit = 8 * 1024;

std::string line_for(std::string_view command, std::string_view text) {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%SZ} {}: ", utc, command);
    for (char c : text.substr(0, line_limit)) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

// The log directory is the user's own: 0700, as state directories are.
void make_parent(const std::filesystem::path& file) {
    const auto dir = file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    (void)::mkdir(dir.c_str(), 0700);
}

}  // namespace

LauncherLog::LauncherLog(std::optional<std::filesystem::path> file, std::uint64_t rotate_at)
    : file_(std::move(file)), rotate_at_(rotate_at) {}

void LauncherLog::write(std::string_view command, std::string_view text) const {
    if (!file_) return;
    const std::string line = line_for(command, text);
    std::lock_guard lock(mutex_);
    make_parent(*file_);
    struct stat info {};
    if (::stat(file_->c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) + line.size() > rotate_at_) {
        auto older = *file_;
        older += ".1";
        (void)::rename(file_->c_str(), older.c_str());
    }
    int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    kivpatch::util::Fd held(fd);
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

const LauncherLog& no_log() {
    static const LauncherLog none;
    return none;
}

}  // namespace kiv::app
