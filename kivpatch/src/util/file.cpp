#include "kivpatch/util/file.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace kivpatch::util {

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return fail(Error::last_system());
    }
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    return read_whole_fd(fd->get());
}

Result<std::string> read_whole_fd(int fd) {
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_system());
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

Status make_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::system(ec.value()));
    return {};
}

Status write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                             static_cast<off_t>(offset + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_system());
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kivpatch::util
