/*
 * Wraps the install tree in held directory descriptors and resolves every name from one of them
 * with openat-style calls. TreeDir::open_root anchors the tree, and open_dir, make_dir, open and
 * stat reach deeper from that descriptor. create_file, remove_all and move change entries in one
 * directory; when a file, link or directory blocks them, they clear it and retry. Failures carry
 * the action and the displayed path, built by system_at, except for open and move, whose callers
 * add that context.
 */
#include "install/tree.hpp"

#include <dirent.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivpatch/os.hpp"

namespace kivpatch::install::detail {
namespace {

// Wraps the system error `code` with the context "{action} {path}", for example "creating /x/a/b".
Error system_at(int code, std::string_view action, const std::filesystem::path& path) {
    return Error::system(code).context(fmt::format("{} {}", action, path.string()));
}

// Repeats the open while a signal interrupts it (EINTR). Every descriptor gets O_CLOEXEC so that
// it does not leak into child processes.
int retry_openat(int dirfd, const char* name, int flags, mode_t mode = 0) {
    for (;;) {
        int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

// Splits at the last slash, so "/c" gives {"", "c"} and "a/" gives {"a", ""}.
std::pair<std::string_view, std::string_view> split_parent(std::string_view rel) {
    auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Result<TreeDir> TreeDir::open_root(const std::filesystem::path& dir, RootCreate create) {
    if (create == RootCreate::yes) {
        if (auto made = util::make_dirs(dir); !made) return fail(std::move(made.error()).context(fmt::format("creating {}", dir.string())));
    }
    auto fd = util::open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("opening {}", dir.string())));
    return TreeDir(std::move(*fd), dir);
}

Result<TreeDir> TreeDir::open_dir(std::string_view rel) const {
    if (rel.empty()) {
        // An empty `rel` means this directory itself. The descriptor is duplicated so the returned
        // TreeDir owns and closes its own copy.
        int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(system_at(errno, "opening", display(rel)));
        return TreeDir(util::Fd(fd), display(rel));
    }
    auto fd = os::open_beneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("opening {}", display(rel).string())));
    return TreeDir(std::move(*fd), display(rel));
}

Result<TreeDir> TreeDir::make_dir(std::string_view rel) const {
    // If the whole path already opens as a directory, nothing is created.
    if (auto existing = open_dir(rel)) return existing;
    auto parts = util::path_components(rel);
    if (!parts) return fail(system_at(EINVAL, "creating", display(rel)));
    // `held` owns the descriptor of the last component reached, and `at` points at it. At the
    // start `at` is this directory's own descriptor, which `held` never takes.
    util::Fd held;
    int at = fd_.get();
    std::filesystem::path path = path_;
    for (const auto& part : *parts) {
        path /= part;
        int next = -1;
        // Bounded: each round clears one obstacle, and only a racing
        // writer could put another back.
        for (int round = 0; round < 4 && next < 0; ++round) {
            next = retry_openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (next >= 0) break;
            // If a racing writer creates the directory first, EEXIST is accepted and the next
            // round opens it.
            if (errno == ENOENT) {
                if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return fail(system_at(errno, "creating", path));
            } else if (errno == ELOOP || errno == ENOTDIR) {
                // A file or link where a directory must be: it goes, and a
                // link's target is never touched.
                if (::unlinkat(at, part.c_str(), 0) != 0 && errno != ENOENT) return fail(system_at(errno, "removing", path));
            } else {
                return fail(system_at(errno, "creating", path));
            }
        }
        // After four rounds without a directory, this fails with the errno of the last attempt.
        if (next < 0) return fail(system_at(errno, "creating", path));
        held = util::Fd(next);
        at = held.get();
    }
    // An empty component list leaves `held` empty. However, an empty `rel` already returned
    // through open_dir above.
    return TreeDir(std::move(held), display(rel));
}

Result<util::Fd> TreeDir::open(std::string_view rel, int flags) const { return os::open_beneath(fd_.get(), rel, flags); }

Result<util::Fd> TreeDir::create_file(std::string_view name, int flags, mode_t mode) const {
    std::string leaf(name);
    auto path = display(name);
    int error = 0;
    // Up to four attempts. Each failed attempt removes one obstacle before the next.
    for (int round = 0; round < 4; ++round) {
        // O_NONBLOCK: a planted FIFO must not hang the open; it is no
        // regular file and goes below.
        int fd = retry_openat(fd_.get(), leaf.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode);
        if (fd >= 0) {
            util::Fd file(fd);
            struct stat info {};
            if (::fstat(file.get(), &info) != 0) return fail(system_at(errno, "opening", path));
            if (S_ISREG(info.st_mode)) {
                ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
                return file;
            }
            // A FIFO, device or socket that opened anyway is reported as ENXIO, so it is removed
            // like the other obstacles.
            errno = ENXIO;
        }
        error = errno;
        // These errors mean something other than a regular file stands there. Any other error ends
        // the loop and is reported.
        if (error == ELOOP || error == ENXIO || error == EISDIR || error == EOPNOTSUPP) {
            if (auto removed = remove_all(name); !removed) return fail(std::move(removed.error()));
            continue;
        }
        break;
    }
    return fail(system_at(error, "opening", path));
}

std::optional<struct stat> TreeDir::stat(std::string_view rel) const {
    auto info = os::stat_beneath(fd_.get(), rel);
    if (!info) return std::nullopt;
    return *info;
}

Status TreeDir::remove_all(std::string_view name) const {
    std::string leaf(name);
    auto path = display(name);
    // A plain unlink handles files and links. A directory answers EISDIR or EPERM, and only those
    // two errors lead to the recursive path.
    if (::unlinkat(fd_.get(), leaf.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return fail(system_at(errno, "removing", path));

    int fd = retry_openat(fd_.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return fail(system_at(errno, "removing", path));
    TreeDir child(util::Fd(fd), path);
    // The descriptor is duplicated because closedir closes the one the stream owns, while `child`
    // still needs its own for the recursive removals.
    int listing = ::fcntl(child.fd(), F_DUPFD_CLOEXEC, 0);
    DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (stream == nullptr) {
        int code = errno;
        if (listing >= 0) ::close(listing);
        return fail(system_at(code, "removing", path));
    }
    // Names first, removals after: a directory is not read while it changes.
    std::vector<std::string> names;
    while (auto* entry = ::readdir(stream)) {
        std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(stream);
    for (const auto& n : names) {
        // Removal stops at the first entry that fails, leaving the rest in place.
        if (auto removed = child.remove_all(n); !removed) return removed;
    }
    // An entry that vanished concurrently (ENOENT) counts as removed.
    if (::unlinkat(fd_.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(system_at(errno, "removing", path));
    return {};
}

Status TreeDir::move(std::string_view name, const TreeDir& to, std::string_view to_name) const {
    std::string from(name), target(to_name);
    if (::renameat(fd_.get(), from.c_str(), to.fd(), target.c_str()) == 0) return {};
    // Only the errors that mean a directory occupies `to_name` lead to clearing it. The rename is
    // then tried exactly once more.
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return fail(Error::last_system());
    // A directory stands where the release has a file: it is in the way.
    if (auto cleared = to.remove_all(to_name); !cleared) return cleared;
    if (::renameat(fd_.get(), from.c_str(), to.fd(), target.c_str()) == 0) return {};
    return fail(Error::last_system());
}

Status TreeDir::sync() const {
    // Flushing the directory descriptor makes the creations, renames and removals in it durable.
    if (auto flushed = os::flush_file(fd_.get()); !flushed)
        return fail(std::move(flushed.error()).context(fmt::format("flushing {}", path_.string())));
    return {};
}

}  // namespace kivpatch::install::detail
