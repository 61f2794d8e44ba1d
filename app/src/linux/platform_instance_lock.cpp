// The lock that keeps a user's launchers from running side by side where
// no session bus can tell them apart: flock on a file of the data
// directory, which the kernel drops with the process, however it ends.

#include "platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

namespace kiv::platform {

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

kivpatch::Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& path) {
    auto failed = [&](int err) {
        return kivpatch::fail(kivpatch::Error::system(err).context(fmt::format("locking {}", path.string())));
    };
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed(ec.value());
    // Close-on-exec: a restarted launcher takes the lock afresh, and the
    // game it starts must not keep it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return failed(errno);
    InstanceLock lock(fd);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return std::optional<InstanceLock>{};
        return failed(errno);
    }
    return std::optional<InstanceLock>(std::move(lock));
}

}  // namespace kiv::platform
