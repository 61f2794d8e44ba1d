// The Linux implementation of the engine's system calls.
#include "kivpatch/os.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kivpatch::os {
namespace {

int retry_openat(int dirfd, const char* name, int flags, mode_t mode) {
    for (;;) {
        int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// One step of the walk. O_DIRECTORY reports a link as ENOTDIR; say ELOOP
// as openat2 does, so both ways give one answer.
int open_step(int dirfd, const char* name, int flags, mode_t mode) {
    int fd = retry_openat(dirfd, name, flags | O_NOFOLLOW, mode);
    if (fd < 0 && errno == ENOTDIR) {
        struct stat info {};
        if (::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
    }
    return fd;
}

// One component at a time, each directory opened with O_NOFOLLOW: a link
// anywhere on the way fails with ELOOP, a file with ENOTDIR.
int walk_open(int dirfd, std::string_view rel, int flags, mode_t mode) {
    auto parts = util::path_components(rel);
    if (!parts || parts->empty()) {
        errno = EINVAL;
        return -1;
    }
    util::Fd held;
    int at = dirfd;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        int next = open_step(at, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (next < 0) return -1;
        held = util::Fd(next);
        at = held.get();
    }
    return open_step(at, parts->back().c_str(), flags, mode);
}

}  // namespace

std::string_view platform_name() { return "linux"; }

// openat2 resolves the whole path in one call under the same rules; where
// the kernel or a sandbox lacks it, the walk gives the same answers.
Result<util::Fd> open_beneath(int dirfd, std::string_view path, int flags, mode_t mode) {
    std::string name(path);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
        if (fd >= 0) return util::Fd(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
            int walked = walk_open(dirfd, path, flags, mode);
            if (walked < 0) return fail(Error::last_system());
            return util::Fd(walked);
        }
        if (errno == EXDEV) errno = EINVAL;  // a ".." or absolute path
        if (errno == ENOTDIR) {
            // As in the walk: a link at the end, asked for as a directory.
            // Links before it have already failed with ELOOP.
            struct stat info {};
            if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) errno = ELOOP;
            else errno = ENOTDIR;
        }
        return fail(Error::last_system());
    }
}

Result<struct stat> stat_beneath(int dirfd, std::string_view path) {
    auto fd = open_beneath(dirfd, path, O_PATH);
    if (!fd) return fail(std::move(fd.error()));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return fail(Error::last_system());
    return info;
}

Result<FileKind> kind_at(int dirfd, const char* path) {
    // Only the type and the size: the file system may skip the rest.
    struct statx info {};
    if (::statx(dirfd, path, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE, &info) != 0)
        return fail(Error::last_system());
    if ((info.stx_mask & (STATX_TYPE | STATX_SIZE)) != (STATX_TYPE | STATX_SIZE)) return fail(Error::system(EIO));
    FileKind kind{.type = FileKind::Type::other, .size = info.stx_size};
    if (S_ISREG(info.stx_mode)) kind.type = FileKind::Type::regular;
    else if (S_ISDIR(info.stx_mode)) kind.type = FileKind::Type::directory;
    else if (S_ISLNK(info.stx_mode)) kind.type = FileKind::Type::link;
    return kind;
}

Result<std::uint64_t> copy_range(int from, std::uint64_t& from_offset, int to, std::uint64_t& to_offset,
                                 std::uint64_t length) {
    auto in = static_cast<off_t>(from_offset);
    auto out = static_cast<off_t>(to_offset);
    std::uint64_t copied = 0;
    while (copied < length) {
        ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(length - copied), 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return fail_msg("the source ended early");
        // Across file systems, or one that cannot: the caller copies.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(Error::last_system());
        break;
    }
    from_offset = static_cast<std::uint64_t>(in);
    to_offset = static_cast<std::uint64_t>(out);
    return copied;
}

void start_write_back(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void expect_sequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

Status flush_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(Error::last_system());
    }
    return {};
}

Status flush_file_system(int fd) {
    if (::syncfs(fd) != 0) return fail(Error::last_system());
    return {};
}

Result<bool> try_lock(int fd, Lock lock) {
    while (::flock(fd, (lock == Lock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail(Error::last_system());
    }
    return true;
}

Result<std::optional<util::Fd>> open_unnamed(int dirfd, std::string_view dir, int flags) {
    std::string name(dir.empty() ? "." : dir);
    const int raw = ::openat(dirfd, name.c_str(), O_TMPFILE | flags | O_CLOEXEC, 0666);
    if (raw >= 0) return std::optional<util::Fd>(util::Fd(raw));
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == ENOENT) return std::optional<util::Fd>();
    return fail(Error::last_system());
}

Status link_unnamed(int fd, int dirfd, std::string_view path) {
    // The kernel names an unnamed file only through its /proc link.
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dirfd, std::string(path).c_str(), AT_SYMLINK_FOLLOW) != 0)
        return fail(Error::last_system());
    return {};
}

}  // namespace kivpatch::os
