#pragma once

// Small POSIX file helpers shared by the engine; nothing here knows about
// manifests or installs.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One read(2) into `into`, retried when a signal interrupts it: the count
// read, 0 at the end. Fails with the system error.
Result<std::size_t> read_some(int fd, std::span<char> into);
// As read_some, at `offset` (pread(2)); the descriptor's position stays.
Result<std::size_t> read_some_at(int fd, std::span<char> into, std::uint64_t offset);
// Fills all of `into` from `offset`: true when filled, false when the file
// ends first. Fails with the system error.
Result<bool> read_all_at(int fd, std::span<char> into, std::uint64_t offset);

// Reads from the descriptor's position to its end through `buffer`,
// handing each piece to `use`. Fails with the system error.
template <class Use>
Status read_to_end(int fd, std::span<char> buffer, Use&& use) {
    for (;;) {
        auto n = read_some(fd, buffer);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) return {};
        use(std::string_view(buffer.data(), *n));
    }
}

// The whole content of a file, with room for `spare` more bytes reserved
// (a reader that pads its input then takes it without a copy). Fails with
// the system error.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t spare = 0);
// Everything from an open descriptor's position to its end, with `spare`
// as above. Fails with the system error.
Result<std::string> read_whole_fd(int fd, std::size_t spare = 0);

// Creates `path` and any missing parents (0777 less the umask). Fails with
// the system error.
Status make_dirs(const std::filesystem::path& path);

// Writes all of `bytes` at `offset`, repeating short writes.
Status write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

// How far write_whole takes the new content towards the disk before it
// returns.
enum class Durability {
    // Left to the kernel: fine for what can be made again.
    none,
    // Write-back started but not waited for, so that one flush of the whole
    // file system after many files finds most of it done.
    started,
    // The file flushed, renamed, and its directory flushed: after a power
    // cut the path holds the new content or the old, whole.
    flushed,
};

// Writes `bytes` as the whole new content of `path`: to a temporary name
// in the same directory, then renamed over it, so no reader ever sees a
// part. Creates missing parent directories. Fails with the system error
// under "writing {path}".
Status write_whole(const std::filesystem::path& path, std::string_view bytes, Durability durability);

// Flushes the entries of the directory `dir`. Fails with the system error.
Status sync_dir(const std::filesystem::path& dir);

// The components of a relative path with "/" separators, or nothing when
// one of them is empty, "." or "..": such a path could climb out of the
// directory it is taken below. Cannot fail otherwise.
std::optional<std::vector<std::string>> path_components(std::string_view rel);

}  // namespace kivpatch::util
