#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kivpatch/util/file.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

Status sync_dir(const fs::path& dir) {
    auto fd = util::open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()));
    if (::fsync(fd->get()) != 0) return fail(Error::last_system());
    return {};
}

Status write_whole_inner(const fs::path& path, std::span<const char> bytes, bool durable) {
    if (auto made = util::make_dirs(path.parent_path()); !made) return made;

    // Process and thread id make the name unique among live writers; a
    // stale one left by a crash is simply overwritten.
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    const fs::path temp = path.parent_path() /
                          fmt::format(".{}.{}.{:x}.tmp", path.filename().string(), ::getpid(), thread);
    auto fd = util::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(std::move(fd.error()));
    Status written = util::write_all_at(fd->get(), std::string_view(bytes.data(), bytes.size()), 0);
    if (written && durable && ::fsync(fd->get()) != 0) written = fail(Error::last_system());
#if defined(__linux__)
    // Start the write-back now, without waiting: a later sync of the whole
    // store then finds most of it done.
    if (written && !durable) ::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (written && ::close(fd->release()) != 0) written = fail(Error::last_system());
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
    auto content = util::read_whole_file(path);
    if (content) return std::optional<std::string>(std::move(*content));
    if (content.error().os_code() == ENOENT) return std::nullopt;
    return fail(std::move(content.error()).context(fmt::format("reading {}", path.string())));
}

Status write_whole(const fs::path& path, std::span<const char> bytes, bool durable) {
    if (auto written = write_whole_inner(path, bytes, durable); !written)
        return fail(std::move(written).error().context(fmt::format("writing {}", path.string())));
    return {};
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
