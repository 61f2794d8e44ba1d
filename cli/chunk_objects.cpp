#include "chunk_objects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The digest a name spells, or nothing for anything else (a temporary
// file, upper case, a stray file of the server's).
template <typename Digest>
std::optional<Digest> parse_digest(std::string_view text) {
    Digest digest{};
    if (text.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

// "xx/digest", relative to the chunks directory.
std::string relative_path(std::string_view digest) { return fmt::format("{}/{}", digest.substr(0, 2), digest); }

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_system());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status close_checked(util::Fd& fd) {
    if (::close(fd.release()) != 0) return fail(Error::last_system());
    return {};
}

}  // namespace

Result<ChunkObjects> ChunkObjects::open(const fs::path& store) {
    const fs::path chunks = store / "chunks";
    if (::mkdir(chunks.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(Error::last_system().context(fmt::format("creating {}", chunks.string())));
    auto dir = util::open_file(chunks, O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(std::move(dir.error()).context(fmt::format("reading {}", chunks.string())));
    ChunkObjects objects(chunks, std::move(*dir));

    for (int first = 0; first < 256; ++first) {
        const char name[3] = {hex_digits[first >> 4], hex_digits[first & 0xf], '\0'};
        const fs::path sub = chunks / name;
        if (::mkdirat(objects.dir_.get(), name, 0777) != 0 && errno != EEXIST)
            return fail(Error::last_system().context(fmt::format("creating {}", sub.string())));
        const int fd = ::openat(objects.dir_.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!listing) {
            Error error = Error::last_system();
            if (fd >= 0) ::close(fd);
            return fail(std::move(error).context(fmt::format("reading {}", sub.string())));
        }
        errno = 0;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view entry_name(entry->d_name);
            if (entry_name.substr(0, 2) != std::string_view(name, 2)) continue;
            if (auto digest = parse_digest<Digest>(entry_name)) objects.listed_.push_back(*digest);
        }
        const int read_errno = errno;
        ::closedir(listing);
        if (read_errno != 0)
            return fail(Error::system(read_errno).context(fmt::format("reading {}", sub.string())));
    }
    std::sort(objects.listed_.begin(), objects.listed_.end());
    return objects;
}

bool ChunkObjects::listed(std::string_view digest) const {
    const auto parsed = parse_digest<Digest>(digest);
    return parsed && std::binary_search(listed_.begin(), listed_.end(), *parsed);
}

Status ChunkObjects::write(std::string_view digest, std::string_view object) const {
    const std::string path = relative_path(digest);
    // A file with no name until it is whole: a crash leaves nothing behind.
    const std::string sub(digest.substr(0, 2));
    const int raw = ::openat(dir_.get(), sub.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (raw < 0) return write_named(digest, object);  // a file system without unnamed files
    util::Fd fd(raw);
    const auto failed = [&](Error error) {
        return fail(std::move(error).context(fmt::format("writing {}", (chunks_ / path).string())));
    };
    if (auto written = write_all(fd.get(), object); !written) return failed(std::move(written).error());
    const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // Named meanwhile by another publish, or no /proc to link through:
        // a temporary name and a rename then replace whatever is there.
        fd.reset();
        return write_named(digest, object);
    }
    if (auto closed = close_checked(fd); !closed) return failed(std::move(closed).error());
    return {};
}

Status ChunkObjects::write_named(std::string_view digest, std::string_view object) const {
    const std::string path = relative_path(digest);
    const std::string temp = fmt::format("{}/.{}.{}.tmp", digest.substr(0, 2), digest, ::getpid());
    const auto failed = [&](Error error) {
        ::unlinkat(dir_.get(), temp.c_str(), 0);
        return fail(std::move(error).context(fmt::format("writing {}", (chunks_ / path).string())));
    };
    const int raw = ::openat(dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (raw < 0) return failed(Error::last_system());
    util::Fd fd(raw);
    if (auto written = write_all(fd.get(), object); !written) return failed(std::move(written).error());
    if (auto closed = close_checked(fd); !closed) return failed(std::move(closed).error());
    if (::renameat(dir_.get(), temp.c_str(), dir_.get(), path.c_str()) != 0) return failed(Error::last_system());
    return {};
}

}  // namespace kivpatch::cli
