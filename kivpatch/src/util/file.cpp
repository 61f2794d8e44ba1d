/*
 * Wraps POSIX file I/O for the engine. Every call that can be interrupted is retried on EINTR, and
 * every descriptor it opens gets O_CLOEXEC. The read helpers either return partial counts or loop
 * until a buffer or the file is done. path_components checks relative paths before the engine's
 * beneath-open walks them. write_whole builds on the write and flush helpers to replace a file
 * through a temporary sibling and a rename, at the chosen durability.
 */
#include "kivpatch/util/file.hpp"

#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>

#include "kivpatch/os.hpp"

namespace kivpatch::util {

// Any error other than EINTR is returned as the last system error, and no descriptor leaks.
Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return fail(Error::last_system());
    }
}

// `spare` is extra capacity reserved beyond the file's size, so a caller can append to the result
// without a reallocation.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t spare) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    return read_whole_fd(fd->get(), spare);
}

// One read may return fewer bytes than asked for. A result of zero means end of file, or an empty
// span.
Result<std::size_t> read_some(int fd, std::span<char> into) {
    for (;;) {
        ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(Error::last_system());
    }
}

Result<std::size_t> read_some_at(int fd, std::span<char> into, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(Error::last_system());
    }
}

// Returns false when end of file comes before the span is full. The bytes read so far stay in
// `into`. Example: a 10-byte span at offset 95 of a 100-byte file gets 5 bytes, then a zero read,
// so the result is false.
Result<bool> read_all_at(int fd, std::span<char> into, std::uint64_t offset) {
    for (std::size_t filled = 0; filled < into.size();) {
        auto n = read_some_at(fd, into.subspan(filled), offset + filled);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) return false;
        filled += *n;
    }
    return true;
}

Result<std::string> read_whole_fd(int fd, std::size_t spare) {
    std::string bytes;
    struct stat info {};
    // The reservation is only a hint. If fstat fails or reports size zero, as pipes and many /proc
    // files do, read_to_end still reads everything.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size) + spare);
    char buffer[64 * 1024];
    auto read = read_to_end(fd, buffer, [&](std::string_view piece) { bytes.append(piece); });
    if (!read) return fail(std::move(read.error()));
    return bytes;
}

Status make_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::from(ec));
    return {};
}

// pwrite may write fewer bytes than asked, so the loop moves both the source pointer and the file
// offset by what was written.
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

// Fsyncing the directory itself is what makes a rename or create inside it survive a crash.
Status sync_dir(const std::filesystem::path& dir) {
    auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(std::move(fd.error()));
    return os::flush_file(fd->get());
}

// Splits on '/'. It rejects empty parts, which come from a leading or doubled slash, and it
// rejects "." and "..". Examples: "a/b" gives {"a","b"}, and "a/" gives {"a"}. "/a", "a//b" and
// "a/../b" give nullopt. "" gives an empty vector, which walk_open rejects with EINVAL.
std::optional<std::vector<std::string>> path_components(std::string_view rel) {
    std::vector<std::string> parts;
    while (!rel.empty()) {
        auto slash = rel.find('/');
        auto part = rel.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.emplace_back(part);
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    }
    return parts;
}

namespace {

// Writes a sibling temporary file and renames it over `path`, so a reader sees either the old
// contents or the new ones in full.
Status write_whole_inner(const std::filesystem::path& path, std::string_view bytes, Durability durability) {
    if (auto made = make_dirs(path.parent_path()); !made) return made;

    // Process and thread id make the name unique among live writers; a
    // stale one left by a crash is simply overwritten.
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    // The name is hidden by its leading dot and sits in the same directory, so the rename never
    // crosses file systems.
    const auto temp = path.parent_path() / fmt::format(".{}.{}.{:x}.tmp", path.filename().string(), ::getpid(), thread);
    auto fd = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(std::move(fd.error()));
    Status written = write_all_at(fd->get(), bytes, 0);
    // With `flushed`, the data reaches disk before the rename, so the new name never points at
    // unwritten bytes. `started` only begins write-back and does not wait.
    if (written && durability == Durability::flushed) written = os::flush_file(fd->get());
    if (written && durability == Durability::started) os::start_write_back(fd->get());
    // The descriptor is released before close so that close's own error can be checked, and the Fd
    // no longer closes it a second time.
    if (written && ::close(fd->release()) != 0) written = fail(Error::last_system());
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(Error::last_system());
    // On any failure the temporary file is unlinked. The target keeps its old contents, because
    // the rename did not happen.
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // Flushing the parent makes the rename itself durable, not just the file's bytes.
    if (durability == Durability::flushed) return sync_dir(path.parent_path());
    return {};
}

}  // namespace

// Adds "writing <path>" as context to whatever step failed.
Status write_whole(const std::filesystem::path& path, std::string_view bytes, Durability durability) {
    if (auto written = write_whole_inner(path, bytes, durability); !written) {
        return fail(std::move(written).error().context(fmt::format("writing {}", path.string())));
    }
    return {};
}

}  // namespace kivpatch::util
