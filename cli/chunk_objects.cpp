/*
 * Manages a store's chunk objects through a descriptor held open on the store directory. open
 * creates the chunks directory and all 256 subdirectories named through chunk_dir, lists each one,
 * and keeps a sorted vector of the digests found, which listed searches. Objects written later are
 * not added to that vector. read opens an object relative to the store descriptor. write publishes
 * an object by linking a filled unnamed file into place, falling back to write_named's temporary
 * file and rename.
 */
#include "chunk_objects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "kivpatch/os.hpp"

#include "kivpatch/store.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Only lower case counts; 'A' gives -1, so a name in upper case is not an object.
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
    // A digest of N bytes needs exactly 2N characters.
    if (text.size() != 2 * digest.size()) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "a7": (10 << 4) | 7 = 167.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted call is retried. A short write only drops the bytes already written,
            // and the loop continues with the rest.
            if (errno == EINTR) continue;
            return fail(Error::last_system());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status close_checked(util::Fd& fd) {
    // The descriptor is released first so the Fd does not close it again, and a failing close is
    // reported as an error.
    if (::close(fd.release()) != 0) return fail(Error::last_system());
    return {};
}

}  // namespace

Result<ChunkObjects> ChunkObjects::open(const fs::path& store) {
    const fs::path chunks = store / kivpatch::store::chunks_dir;
    // EEXIST is accepted so that opening an existing store succeeds.
    if (::mkdir(chunks.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(Error::last_system().context(fmt::format("creating {}", chunks.string())));
    auto dir = util::open_file(store, O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(std::move(dir.error()).context(fmt::format("reading {}", store.string())));
    ChunkObjects objects(store, std::move(*dir));

    for (int first = 0; first < 256; ++first) {
        // The high and low nibbles of `first` give the two characters: 171 gives "ab".
        const char prefix[3] = {hex_digits[first >> 4], hex_digits[first & 0xf], '\0'};
        const std::string sub = kivpatch::store::chunk_dir(prefix);
        if (::mkdirat(objects.dir_.get(), sub.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(Error::last_system().context(fmt::format("creating {}", (store / sub).string())));
        const int fd = ::openat(objects.dir_.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // On success fdopendir owns fd; on failure fd is closed here, after the error has been
        // captured so close cannot change errno.
        DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!listing) {
            Error error = Error::last_system();
            if (fd >= 0) ::close(fd);
            return fail(std::move(error).context(fmt::format("reading {}", (store / sub).string())));
        }
        int read_errno = 0;
        for (;;) {
            // readdir returns null both at the end and on error; only a nonzero errno tells them
            // apart.
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) {
                read_errno = errno;
                break;
            }
            const std::string_view entry_name(entry->d_name);
            // Only a digest that the layout puts here names an object.
            const auto digest = parse_digest<Digest>(entry_name);
            if (digest && kivpatch::store::chunk_dir(entry_name) == sub) objects.listed_.push_back(*digest);
        }
        ::closedir(listing);
        if (read_errno != 0)
            return fail(Error::system(read_errno).context(fmt::format("reading {}", (store / sub).string())));
    }
    // Sorted so that listed can use binary search.
    std::sort(objects.listed_.begin(), objects.listed_.end());
    return objects;
}

bool ChunkObjects::listed(std::string_view digest) const {
    // Text that is not a digest gives false, not an error.
    const auto parsed = parse_digest<Digest>(digest);
    return parsed && std::binary_search(listed_.begin(), listed_.end(), *parsed);
}

Result<std::optional<std::string>> ChunkObjects::read(std::string_view digest) const {
    const std::string path = kivpatch::store::chunk_path(digest);
    const auto failed = [&](Error error) {
        return fail(std::move(error).context(fmt::format("reading {}", (store_ / path).string())));
    };
    const int raw = ::openat(dir_.get(), path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        // A missing object is an empty result rather than a failure; any other error carries the
        // object's path.
        if (errno == ENOENT) return std::nullopt;
        return failed(Error::last_system());
    }
    const util::Fd fd(raw);
    auto bytes = util::read_whole_fd(fd.get());
    if (!bytes) return failed(std::move(bytes).error());
    return std::optional<std::string>(std::move(*bytes));
}

Status ChunkObjects::write(std::string_view digest, std::string_view object) const {
    const std::string path = kivpatch::store::chunk_path(digest);
    // A file with no name until it is whole: a crash leaves nothing behind.
    const std::string sub = kivpatch::store::chunk_dir(digest);
    auto unnamed = os::open_unnamed(dir_.get(), sub, O_WRONLY);
    // An error from open_unnamed is not reported either; the named path is tried instead.
    if (!unnamed || !*unnamed) return write_named(digest, object);  // a file system without unnamed files
    util::Fd fd = std::move(**unnamed);
    const auto failed = [&](Error error) {
        return fail(std::move(error).context(fmt::format("writing {}", (store_ / path).string())));
    };
    if (auto written = write_all(fd.get(), object); !written) return failed(std::move(written).error());
    if (!os::link_unnamed(fd.get(), dir_.get(), path)) {
        // Named meanwhile by another publish, or no way to name it: a
        // temporary name and a rename then replace whatever is there.
        fd.reset();
        return write_named(digest, object);
    }
    if (auto closed = close_checked(fd); !closed) return failed(std::move(closed).error());
    return {};
}

Status ChunkObjects::write_named(std::string_view digest, std::string_view object) const {
    const std::string path = kivpatch::store::chunk_path(digest);
    // The leading dot and the process id keep processes from sharing a temporary name, and open's
    // listing never parses such a name as a digest.
    const std::string temp = fmt::format("{}/.{}.{}.tmp", kivpatch::store::chunk_dir(digest), digest, ::getpid());
    const auto failed = [&](Error error) {
        ::unlinkat(dir_.get(), temp.c_str(), 0);
        return fail(std::move(error).context(fmt::format("writing {}", (store_ / path).string())));
    };
    const int raw = ::openat(dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (raw < 0) return failed(Error::last_system());
    util::Fd fd(raw);
    if (auto written = write_all(fd.get(), object); !written) return failed(std::move(written).error());
    if (auto closed = close_checked(fd); !closed) return failed(std::move(closed).error());
    // rename replaces an existing object at that path in one step.
    if (::renameat(dir_.get(), temp.c_str(), dir_.get(), path.c_str()) != 0) return failed(Error::last_system());
    return {};
}

}  // namespace kivpatch::cli
