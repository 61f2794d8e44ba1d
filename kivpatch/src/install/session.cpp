#include "install/session.hpp"

#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

namespace kivpatch::install::detail {

Result<Session> open_session(const Installer& installer) {
    auto root = TreeDir::open_root(installer.dir(), RootCreate::yes);
    if (!root) return fail(std::move(root.error()));
    auto kiv = root->make_dir(kiv_dir);
    if (!kiv) return fail(std::move(kiv.error()));
    // flock on the directory itself: no lock file, so ".kiv" ends holding
    // only the record. Not waiting: a second updater must say so at once.
    while (::flock(kiv->fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail_msg(fmt::format("another update of {} is running", installer.dir().string()));
        return fail(Error::last_system().context(fmt::format("locking {}", kiv->path().string())));
    }
    return Session{.root = std::move(*root), .kiv = std::move(*kiv)};
}

}  // namespace kivpatch::install::detail
