/*
 * Decides whether files on disk already hold the wanted content, and maps the chunks of installed
 * files for reuse. file_matches has three ways to judge. Quick mode with RealDirs uses one
 * no-follow stat plus the record's hash. Full mode hashes the whole file. Any other call stats the
 * file and trusts the record. hash_fd streams a descriptor through Hasher, and hash_file and
 * read_at read files by path. local_chunks maps each recorded chunk hash to a path, offset and
 * size.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "install/matching.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/hash.hpp"
#include "kivpatch/os.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::install {

Result<std::string> hash_file(const std::filesystem::path& path) {
    auto fd = util::open_file(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    return detail::hash_fd(fd->get());
}

Result<std::string> read_at(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t length) {
    auto fd = util::open_file(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    // The file is opened first, so a missing file fails even for length 0.
    if (length == 0) return std::string();
    std::string bytes(length, '\0');
    auto whole = util::read_all_at(fd->get(), bytes, offset);
    if (!whole) return fail(std::move(whole.error()));
    // read_all_at yields false when the file ends before length bytes.
    if (!*whole) return fail_msg(fmt::format("{} is shorter than expected", path.string()));
    return bytes;
}

namespace detail {

Result<std::string> hash_fd(int fd) {
    constexpr std::size_t buffer_size = 1 << 20;
    // make_unique_for_overwrite skips zeroing the 1 MiB buffer.
    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    Hasher hasher;
    auto read = util::read_to_end(fd, std::span(buffer.get(), buffer_size), [&](std::string_view piece) { hasher.update(piece); });
    if (!read) return fail(std::move(read.error()));
    return hasher.hex();
}

void RealDirs::add(std::string_view path) {
    // Parents before children: a directory is real only below a real one.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        auto dir = path.substr(0, slash);
        if (real_.contains(dir)) continue;
        auto parent = split_parent(dir).first;
        // at() finds the parent because the loop settled it earlier, in this call or a previous
        // one.
        bool parent_real = parent.empty() || real_.at(parent);
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW makes a link to a directory count as not real.
        real_[dir] = parent_real && ::fstatat(root_->fd(), std::string(dir).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(info.st_mode);
    }
}

bool RealDirs::on_the_way(std::string_view path) const {
    auto parent = split_parent(path).first;
    // Top-level files have no directory to check. A parent never added counts as not on the way.
    if (parent.empty()) return true;
    auto it = real_.find(parent);
    return it != real_.end() && it->second;
}

bool file_matches(const TreeDir* root, const FileEntry& entry, const FileEntry* recorded, Mode mode,
                  const RealDirs* dirs, std::uint64_t* digested) {
    // The record counts as the same only when its hash equals the wanted one.
    return file_matches(root, Wanted{entry.path, entry.size, entry.hash},
                        recorded != nullptr && recorded->hash == entry.hash ? Recorded::same : Recorded::other_or_none,
                        mode, dirs, digested);
}

bool file_matches(const TreeDir* root, Wanted entry, Recorded recorded, Mode mode, const RealDirs* dirs,
                  std::uint64_t* digested) {
    // digested reports the bytes hashed; it stays 0 unless the full-mode branch reaches the hash.
    if (digested != nullptr) *digested = 0;
    if (root == nullptr) return false;
    if (mode == Mode::quick && dirs != nullptr) {
        // The way is known to be free of links, so one stat that does not
        // follow the last component is enough.
        if (!dirs->on_the_way(entry.path)) return false;
        auto kind = os::kind_at(root->fd(), entry.path.data());
        if (!kind || kind->type != os::FileKind::Type::regular || kind->size != entry.size) return false;
        // The size is checked on disk, but the content is vouched for only by the record's hash.
        return recorded == Recorded::same;
    }
    if (mode == Mode::full) {
        auto fd = root->open(entry.path, O_RDONLY | O_NONBLOCK);
        struct stat info {};
        if (!fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
        if (static_cast<std::uint64_t>(info.st_size) != entry.size) return false;
        // Set before hashing, so it counts the bytes even when the hash then fails or differs.
        if (digested != nullptr) *digested = entry.size;
        auto digest = hash_fd(fd->get());
        return digest && *digest == entry.hash;
    }
    // Quick mode without RealDirs, and any other mode, falls back to this stat plus the record's
    // verdict.
    auto info = root->stat(entry.path);
    if (!info || !S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != entry.size) return false;
    return recorded == Recorded::same;
}

}  // namespace detail

bool Installer::file_matches(const FileEntry& entry, const Manifest* record, Mode mode) const {
    const FileEntry* recorded = nullptr;
    // The record matters only in quick mode; it is searched linearly for each call.
    if (record && mode == Mode::quick) {
        for (const auto& file : record->files) {
            if (file.path == entry.path) {
                recorded = &file;
                break;
            }
        }
    }
    auto root = detail::TreeDir::open_root(dir_, detail::RootCreate::no);
    return detail::file_matches(root ? &*root : nullptr, entry, recorded, mode);
}

ChunkIndex Installer::local_chunks(const Manifest* record) const {
    ChunkIndex index;
    if (!record) return index;
    auto root = detail::TreeDir::open_root(dir_, detail::RootCreate::no);
    if (!root) return index;
    for (const auto& file : record->files) {
        // Only regular files reached without a link: a chunk is never read
        // from outside the install directory.
        auto info = root->stat(file.path);
        // Files whose size differs from the record are skipped, since their chunk offsets would
        // not hold.
        if (!info || !S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != file.size) continue;
        auto path = dir_ / file.path;
        std::uint64_t offset = 0;
        for (const auto& chunk : file.chunks) {
            // try_emplace keeps the first location found when a chunk hash occurs in several
            // files.
            index.try_emplace(chunk.hash, Spot{path, offset, chunk.size});
            // Example: chunks of 4 and 6 bytes sit at offsets 0 and 4.
            offset += chunk.size;
        }
    }
    return index;
}

}  // namespace kivpatch::install
