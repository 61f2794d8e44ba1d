#include "install/session.hpp"

#include <fmt/format.h>

#include "kivpatch/os.hpp"

namespace kivpatch::install::detail {

Result<Session> open_session(const Installer& installer) {
    auto root = TreeDir::open_root(installer.dir(), RootCreate::yes);
    if (!root) return fail(std::move(root.error()));
    auto kiv = root->make_dir(kiv_dir);
    if (!kiv) return fail(std::move(kiv.error()));
    // flock on the directory itself: no lock file, so ".kiv" ends holding
    // only the record. Not waiting: a second updater must say so at once.
    auto locked = os::try_lock(kiv->fd(), os::Lock::exclusive);
    if (!locked) return fail(std::move(locked.error()).context(fmt::format("locking {}", kiv->path().string())));
    if (!*locked) return fail_msg(fmt::format("another update of {} is running", installer.dir().string()));
    return Session{.root = std::move(*root), .kiv = std::move(*kiv)};
}

}  // namespace kivpatch::install::detail
