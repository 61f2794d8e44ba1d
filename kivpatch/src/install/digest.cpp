/*
 * Hashes whole files with BLAKE3, reads exact byte ranges, and decides whether an installed file
 * still matches a manifest entry. Every check starts with a stat size test, then either hashes the
 * file (full) or trusts the hash the install record holds for that path. A record also yields two
 * lookups: entries by path, and each chunk digest's file, offset and size.
 */
#include <blake3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "install/matching.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/kivpatch.hpp"
#include "kivpatch/util/file.hpp"
#include "kivpatch/util/hex.hpp"

namespace kivpatch::install {

// Reads 1 MiB at a time, retrying reads cut short by a signal, and returns the hex of the BLAKE3
// output.
Result<std::string> hash_file(const std::filesystem::path& path) {
    auto fd = util::open_file(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    constexpr std::size_t buffer_size = 1 << 20;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer.get(), buffer_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_system());
        }
        if (n == 0) break;
        blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(n));
    }
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    return util::to_hex(out);
}

Result<std::string> read_at(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t length) {
    auto fd = util::open_file(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    // The open comes first, so a zero length on a missing file still fails.
    if (length == 0) return std::string();
    std::string bytes(length, '\0');
    std::size_t filled = 0;
    while (filled < length) {
        ssize_t n = ::pread(fd->get(), bytes.data() + filled, length - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_system());
        }
        // End of file before `length` bytes were filled.
        if (n == 0) return fail_msg(fmt::format("{} is shorter than expected", path.string()));
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

namespace detail {

bool file_matches(const std::filesystem::path& dir, const FileEntry& entry, bool have_record,
                  const FileEntry* recorded, bool full) {
    auto path = dir / entry.path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (static_cast<std::uint64_t>(info.st_size) != entry.size) return false;
    // A size mismatch has already ruled the file out, so only files of the right size are hashed.
    if (full) {
        auto digest = hash_file(path);
        return digest && *digest == entry.hash;
    }
    // A same-size file changed in place passes here when the record's hash agrees.
    if (!have_record || recorded == nullptr) return false;
    return recorded->hash == entry.hash;
}

PathIndex index_by_path(const Manifest& manifest) {
    PathIndex index;
    index.reserve(manifest.files.size());
    // The index points into `manifest`, which must outlive it; a duplicate path keeps its first
    // entry.
    for (const auto& file : manifest.files) index.try_emplace(file.path, &file);
    return index;
}

}  // namespace detail

bool Installer::file_matches(const FileEntry& entry, const Manifest* record, bool full) const {
    const FileEntry* recorded = nullptr;
    if (record && !full) {
        for (const auto& file : record->files) {
            if (file.path == entry.path) {
                recorded = &file;
                break;
            }
        }
    }
    return detail::file_matches(dir_, entry, record != nullptr, recorded, full);
}

ChunkIndex Installer::local_chunks(const Manifest* record) const {
    ChunkIndex index;
    if (!record) return index;
    for (const auto& file : record->files) {
        auto path = dir_ / file.path;
        struct stat info {};
        // Missing or resized files contribute no chunks.
        if (::stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != file.size) continue;
        std::uint64_t offset = 0;
        for (const auto& chunk : file.chunks) {
            // Offsets accumulate chunk sizes: chunks of 4 and 6 bytes sit at 0 and 4. A repeated
            // digest keeps its first spot.
            index.try_emplace(chunk.hash, Spot{path, offset, chunk.size});
            offset += chunk.size;
        }
    }
    return index;
}

}  // namespace kivpatch::install
