#include "store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kivpatch/store.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

fs::path object_path(const fs::path& store, std::string_view digest) { return store / kivpatch::store::chunk_path(digest); }

Result<std::optional<std::string>> read_existing(const fs::path& path) {
    auto content = util::read_whole_file(path);
    if (content) return std::optional<std::string>(std::move(*content));
    if (content.error().os_code() == ENOENT) return std::nullopt;
    return fail(std::move(content.error()).context(fmt::format("reading {}", path.string())));
}

Result<util::Fd> lock_store(const fs::path& store, StoreUse use) {
    auto fd = util::open_file(store, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("locking {}", store.string())));
    while (::flock(fd->get(), (use == StoreUse::alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(Error::last_system().context(fmt::format("locking {}", store.string())));
        return fail_msg(fmt::format("{} is in use by another kivpatch {}", store.string(),
                                    use == StoreUse::alone ? "command" : "gc"));
    }
    return std::move(*fd);
}

Status sync_file_system(const fs::path& dir) {
    auto fd = util::open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("syncing {}", dir.string())));
#if defined(__linux__)
    if (::syncfs(fd->get()) != 0) return fail(Error::last_system().context(fmt::format("syncing {}", dir.string())));
#else
    ::sync();
#endif
    return {};
}

}  // namespace kivpatch::cli
