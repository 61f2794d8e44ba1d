#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
};

Status write_all(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_system());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return {};
}

Status sync_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(Error::last_system());
    return {};
}

Status write_whole_inner(const fs::path& path, std::span<const char> bytes, bool durable) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::system(ec.value()));

    // Process and thread id make the name unique among live writers; a
    // stale one left by a crash is simply overwritten.
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    const fs::path temp = path.parent_path() /
                          fmt::format(".{}.{}.{:x}.tmp", path.filename().string(), ::getpid(), thread);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(Error::last_system());
    Status written = write_all(fd.get(), bytes);
    if (written && durable && ::fsync(fd.get()) != 0) written = fail(Error::last_system());
#if defined(__linux__)
    // Start the write-back now, without waiting: a later sync of the whole
    // store then finds most of it done.
    if (written && !durable) ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (written && ::close(fd.release()) != 0) written = fail(Error::last_system());
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(Error::last_system());
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (durable) return sync_dir(path.parent_path());
    return {};
}

}  // namespace

fs::path object_path(const fs::path& store, std::string_view digest) {
    return store / "chunks" / std::string(digest.substr(0, 2)) / std::string(digest);
}

Result<std::optional<std::string>> read_existing(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail(Error::last_system().context(fmt::format("reading {}", path.string())));
    }
    std::string content;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got == 0) return content;
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_system().context(fmt::format("reading {}", path.string())));
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

Status write_whole(const fs::path& path, std::span<const char> bytes, bool durable) {
    if (auto written = write_whole_inner(path, bytes, durable); !written)
        return fail(std::move(written).error().context(fmt::format("writing {}", path.string())));
    return {};
}

Status sync_file_system(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#if defined(__linux__)
    if (fd.get() >= 0 && ::syncfs(fd.get()) == 0) return {};
#else
    if (fd.get() >= 0) { ::sync(); return {}; }
#endif
    return fail(Error::last_system().context(fmt::format("syncing {}", dir.string())));
}

}  // namespace kivpatch::cli
