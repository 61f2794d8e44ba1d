#pragma once

// Small POSIX file helpers shared by the engine; nothing here knows about
// manifests or installs.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "kivpatch/error.hpp"

namespace kivpatch::util {

// An owned file descriptor, closed on every path.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over, e.g. to close it and check the result.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR. Fails with the system error.
Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// The whole content of a file. Fails with the system error.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// Everything from an open descriptor's position to its end. Fails with the
// system error.
Result<std::string> read_whole_fd(int fd);

// Creates `path` and any missing parents (0777 less the umask). Fails with
// the system error.
Status make_dirs(const std::filesystem::path& path);

// Writes all of `bytes` at `offset`, repeating short writes.
Status write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

}  // namespace kivpatch::util
