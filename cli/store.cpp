/*
 * Gives the command line a locked view of a store directory. Store::open refuses a directory
 * nested inside another store, then locks the directory itself: exclusively for StoreUse::alone,
 * shared otherwise. The descriptor is held by the Store for its lifetime and is reused by sync.
 * Each file is reached through `at` and the layout helpers of kivpatch/store.hpp. Reads turn a
 * missing file into an empty optional, removals accept a missing file, and a manifest's signature
 * file is settled before the manifest's own bytes are written.
 */
#include "store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kivpatch/os.hpp"

#include "kivpatch/hash.hpp"
#include "kivpatch/store.hpp"
#include "signer.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;

namespace {

// A store named by one of its platform folders (--store store/linux)
// would get a chunks folder and platforms of its own inside the real one,
// which no server path reaches.
Status not_inside_a_store(const fs::path& dir) {
    std::error_code ec;
    // If the path cannot be made absolute, the check is skipped rather than failed.
    const fs::path whole = fs::absolute(dir, ec).lexically_normal();
    if (ec) return {};
    // Walks the ancestors only, not `dir` itself, and stops before the file-system root. Example:
    // --store /srv/store/linux, with /srv/store/chunks present, is refused and the message names
    // /srv/store.
    for (fs::path up = whole.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
        // An error while checking counts as "not a directory".
        if (fs::is_directory(up / store::chunks_dir, ec))
            return fail_msg(fmt::format("{} lies inside the store {}; name the store itself (--store {})",
                                        dir.string(), up.string(), up.string()));
    }
    return {};
}

Result<util::Fd> lock_store(const fs::path& dir, StoreUse use) {
    auto fd = util::open_file(dir, O_RDONLY | O_DIRECTORY);
    // A missing directory gets its own message, because the store has to exist before it is
    // opened.
    if (!fd && fd.error().os_code() == ENOENT) return fail_msg(fmt::format("there is no store at {}", dir.string()));
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("locking {}", dir.string())));
    // Under POSIX-style lock semantics, any holder blocks an exclusive lock, but only an exclusive
    // holder blocks a shared one. The message names the command accordingly.
    auto locked = os::try_lock(fd->get(), use == StoreUse::alone ? os::Lock::exclusive : os::Lock::shared);
    if (!locked) return fail(std::move(locked.error()).context(fmt::format("locking {}", dir.string())));
    if (!*locked)
        return fail_msg(fmt::format("{} is in use by another kivpatch {}", dir.string(),
                                    use == StoreUse::alone ? "command" : "gc"));
    return std::move(*fd);
}

// The names of the entries of `dir` of `type`; a missing directory has none.
Result<std::vector<std::string>> entries_of(const fs::path& dir, fs::file_type type) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return names;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code stat_ec;
        // symlink_status does not follow links, so a link to a directory is not listed as a
        // directory; an entry whose status cannot be read has type none and is skipped.
        if (it->symlink_status(stat_ec).type() == type) names.push_back(it->path().filename().string());
    }
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", dir.string())));
    return names;
}

// The versions named by the "{version}.json" files of `dir` (kept
// manifests, delta indexes); a missing directory names none.
Result<std::vector<std::string>> versions_in(const fs::path& dir) {
    auto names = entries_of(dir, fs::file_type::regular);
    if (!names) return fail(std::move(names).error());
    std::vector<std::string> versions;
    for (const auto& name : *names)
        if (const auto version = store::kept_version(name)) versions.emplace_back(*version);
    return versions;
}

Result<std::optional<std::string>> read_existing(const fs::path& path) {
    auto content = util::read_whole_file(path);
    if (content) return std::optional<std::string>(std::move(*content));
    // Only a missing file counts as absent; any other read error fails with the path as context.
    if (content.error().os_code() == ENOENT) return std::nullopt;
    return fail(std::move(content.error()).context(fmt::format("reading {}", path.string())));
}

Status remove_file(const fs::path& path) {
    // A file that is already gone counts as removed, so removals can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(Error::last_system().context(fmt::format("removing {}", path.string())));
    return {};
}

}  // namespace

Result<Store> Store::open(const fs::path& dir, StoreUse use) {
    // The nesting check runs before the lock, so a wrongly named directory is never locked.
    if (auto outside = not_inside_a_store(dir); !outside) return fail(std::move(outside.error()));
    auto lock = lock_store(dir, use);
    if (!lock) return fail(std::move(lock).error());
    return Store(dir, std::move(*lock));
}

Result<Store> Store::create(const fs::path& dir) {
    if (auto outside = not_inside_a_store(dir); !outside) return fail(std::move(outside.error()));
    if (auto made = util::make_dirs(dir); !made)
        return fail(std::move(made.error()).context(fmt::format("creating {}", dir.string())));
    // create leaves a shared lock, the same one an ordinary open takes.
    return open(dir, StoreUse::shared);
}

Result<std::vector<std::string>> Store::platforms() const {
    auto names = entries_of(dir_, fs::file_type::directory);
    if (!names) return fail(std::move(names).error());
    // The chunks and deltas directories sit beside the platform directories, so they are dropped
    // by name.
    std::erase(*names, store::chunks_dir);
    std::erase(*names, store::deltas_dir);
    return names;
}

fs::path Store::platform_dir(std::string_view platform) const { return at(platform); }

bool Store::keeps_releases(std::string_view platform) const { return fs::exists(at(store::releases_dir(platform))); }

Result<std::vector<std::string>> Store::kept_versions(std::string_view platform) const {
    return versions_in(at(store::releases_dir(platform)));
}

Result<std::optional<StoredManifest>> Store::read_manifest(const std::string& relative) const {
    const fs::path file = at(relative);
    auto bytes = read_existing(file);
    if (!bytes) return fail(std::move(bytes).error());
    if (!*bytes) return std::nullopt;
    auto manifest = Manifest::parse(**bytes);
    if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", file.string())));
    // The bytes as read are returned beside the parsed manifest.
    return StoredManifest{std::move(*manifest), std::move(**bytes)};
}

Result<std::optional<StoredManifest>> Store::latest(std::string_view platform) const {
    return read_manifest(store::manifest_path(platform));
}

Result<std::optional<StoredManifest>> Store::kept(std::string_view platform, std::string_view version) const {
    return read_manifest(store::release_path(platform, version));
}

Result<std::optional<std::string>> Store::kept_signature(std::string_view platform, std::string_view version) const {
    return read_existing(at(store::signature_path(store::release_path(platform, version))));
}

Result<std::optional<std::string>> Store::latest_signature(std::string_view platform) const {
    return read_existing(at(store::manifest_signature_path(platform)));
}

fs::path Store::latest_file(std::string_view platform) const { return at(store::manifest_path(platform)); }

Result<std::string> Store::sign_latest(std::string_view platform, std::string_view bytes, const fs::path& key,
                                       const std::string& trusted_comment) const {
    const fs::path manifest = latest_file(platform);
    const fs::path pending =
        manifest.parent_path() / fmt::format(".{}.{}.signing", manifest.filename().string(), ::getpid());
    struct RemovePending {
        const fs::path& path;
        // Runs on every return, including after a failed write or signing, so the pending file
        // never outlives the call.
        ~RemovePending() { (void)::unlink(path.c_str()); }
    } remove_pending{pending};
    // No durability is asked for, since the file is deleted as soon as minisign has read it.
    if (auto written = util::write_whole(pending, bytes, util::Durability::none); !written)
        return fail(std::move(written).error());
    auto text = sign_file(key, pending, trusted_comment);
    if (!text) return fail(std::move(text).error().context(fmt::format("signing {}", manifest.string())));
    return text;
}

Status Store::write_signed(const std::string& relative, std::string_view bytes,
                           const std::optional<std::string>& signature) const {
    const fs::path file = at(relative);
    const fs::path signature_file = at(store::signature_path(relative));
    // The signature is settled before the manifest: either the new one is written, or the old one
    // is removed and the removal is synced to the directory. Only after that are the manifest
    // bytes written.
    if (signature) {
        if (auto written = util::write_whole(signature_file, *signature, util::Durability::flushed); !written)
            return written;
    } else if (::unlink(signature_file.c_str()) == 0) {
        if (auto synced = util::sync_dir(file.parent_path()); !synced)
            return fail(std::move(synced.error()).context(fmt::format("removing {}", signature_file.string())));
    } else if (errno != ENOENT) {
        return fail(Error::last_system().context(fmt::format("removing {}", signature_file.string())));
    }
    return util::write_whole(file, bytes, util::Durability::flushed);
}

Status Store::write_latest(std::string_view platform, std::string_view bytes,
                           const std::optional<std::string>& signature) const {
    return write_signed(store::manifest_path(platform), bytes, signature);
}

Status Store::write_kept(std::string_view platform, std::string_view version, std::string_view bytes,
                         const std::optional<std::string>& signature) const {
    return write_signed(store::release_path(platform, version), bytes, signature);
}

Status Store::remove_kept(std::string_view platform, std::string_view version) const {
    const std::string relative = store::release_path(platform, version);
    if (auto removed = remove_file(at(store::signature_path(relative))); !removed) return removed;
    return remove_file(at(relative));
}

bool Store::has_object(std::string_view digest) const {
    // Checks only that the file exists; the object's content is not looked at.
    return ::access(at(store::chunk_path(digest)).c_str(), F_OK) == 0;
}

Result<ChunkObjects> Store::objects() const { return ChunkObjects::open(dir_); }

Status Store::each_object(const std::function<void(std::string_view, std::uint64_t)>& use) const {
    const fs::path chunks = at(store::chunks_dir);
    std::error_code ec;
    fs::directory_iterator dirs(chunks, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    for (const fs::directory_iterator end; !ec && dirs != end; dirs.increment(ec)) {
        // Stray files directly under the chunks directory are skipped.
        if (!dirs->is_directory(ec) || ec) continue;
        fs::directory_iterator objects(dirs->path(), ec);
        for (; !ec && objects != end; objects.increment(ec)) {
            // An object is a file named by a digest where the layout puts it.
            const std::string name = objects->path().filename().string();
            std::error_code stat_ec;
            // A file counts as an object only when its name is a digest, the layout's path for
            // that digest is where it was found, and it is a regular file rather than a link.
            if (!is_digest_text(name) || objects->path() != at(store::chunk_path(name)) ||
                objects->symlink_status(stat_ec).type() != fs::file_type::regular)
                continue;
            const auto size = objects->file_size(stat_ec);
            // A size that cannot be read is reported as 0 instead of failing the whole listing.
            use(name, stat_ec ? 0 : size);
        }
        if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", dirs->path().string())));
    }
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", chunks.string())));
    return {};
}

Status Store::remove_object(std::string_view digest) const { return remove_file(at(store::chunk_path(digest))); }

Status Store::write_delta(std::string_view digest, std::string_view object) const {
    const fs::path file = at(store::delta_path(digest));
    // The delta's directory is created on demand, since its first object makes it.
    if (auto made = util::make_dirs(file.parent_path()); !made)
        return fail(std::move(made.error()).context(fmt::format("creating {}", file.parent_path().string())));
    return util::write_whole(file, object, util::Durability::started);
}

Status Store::each_delta(const std::function<void(std::string_view, std::uint64_t)>& use) const {
    auto dirs = entries_of(at(store::deltas_dir), fs::file_type::directory);
    if (!dirs) return fail(std::move(dirs).error());
    for (const auto& dir : *dirs) {
        auto names = entries_of(at(store::deltas_dir) / dir, fs::file_type::regular);
        if (!names) return fail(std::move(names).error());
        for (const auto& name : *names) {
            // Only a digest that the layout puts here names an object.
            if (!is_digest_text(name) || store::delta_dir(name) != fmt::format("{}/{}", store::deltas_dir, dir)) continue;
            std::error_code ec;
            const auto size = fs::file_size(at(store::delta_path(name)), ec);
            // As in each_object, an unreadable size is reported as 0.
            use(name, ec ? 0 : size);
        }
    }
    return {};
}

Status Store::remove_delta(std::string_view digest) const { return remove_file(at(store::delta_path(digest))); }

Result<std::vector<std::string>> Store::delta_index_versions(std::string_view platform) const {
    return versions_in(at(store::delta_indexes_dir(platform)));
}

Result<std::optional<std::string>> Store::delta_index(std::string_view platform, std::string_view version) const {
    return read_existing(at(store::delta_index_path(platform, version)));
}

Status Store::write_delta_index(std::string_view platform, std::string_view version, std::string_view bytes) const {
    const fs::path dir = at(store::delta_indexes_dir(platform));
    // The index directory is created on demand on the first write for a platform.
    if (auto made = util::make_dirs(dir); !made)
        return fail(std::move(made.error()).context(fmt::format("creating {}", dir.string())));
    return util::write_whole(at(store::delta_index_path(platform, version)), bytes, util::Durability::flushed);
}

Status Store::remove_delta_index(std::string_view platform, std::string_view version) const {
    return remove_file(at(store::delta_index_path(platform, version)));
}

Status Store::sync() const {
    // The lock is held on the directory itself, so its descriptor serves.
    if (auto flushed = os::flush_file_system(lock_.get()); !flushed)
        return fail(std::move(flushed.error()).context(fmt::format("syncing {}", dir_.string())));
    return {};
}

}  // namespace kivpatch::cli
