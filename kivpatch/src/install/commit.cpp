#include "install/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/task_group.h>

#include "install/matching.hpp"
#include "kivpatch/os.hpp"
#include "kivpatch/util/file.hpp"
#include "kivpatch/util/first_error.hpp"
#include "kivpatch/util/parallel.hpp"

namespace kivpatch::install {
namespace detail {
namespace {

Error at(Error error, std::string_view action, const std::filesystem::path& path) {
    return std::move(error).context(fmt::format("{} {}", action, path.string()));
}

// Digests every staged file on the shared pool; the first wrong or
// unreadable file cancels the files not yet started. Each file that passes
// has its write-back started, so the flush before the moves waits for
// little more than writes already under way.
Status verify(const TreeDir& staging, const Manifest& latest, const Plan& plan, std::span<const std::uint8_t> proven,
              const ProgressFn& progress) {
    std::uint64_t total = 0;
    for (auto i : plan.fetch) total += latest.files[i].size;
    std::atomic<std::uint64_t> verified{0};
    util::FirstError first_error;
    tbb::task_group_context group;

    // Write-back is started here, after the transfer, for the proven files
    // too: started beside the transfer's writes it slowed them.
    auto check = [&](const FileEntry& entry, bool proven_already) -> Status {
        auto fd = staging.open(entry.path, O_RDONLY | O_NONBLOCK);
        if (!fd) return fail(at(std::move(fd.error()), "reading", staging.display(entry.path)));
        if (!proven_already) {
            os::expect_sequential(fd->get());
            auto digest = hash_fd(fd->get());
            if (!digest) return fail(at(std::move(digest.error()), "reading", staging.display(entry.path)));
            if (*digest != entry.hash) return fail_msg(fmt::format("{} came out wrong after the update", entry.path));
        }
        os::start_write_back(fd->get());
        return {};
    };

    util::parallel_for(
        tbb::blocked_range<std::size_t>(0, plan.fetch.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
                if (group.is_group_execution_cancelled()) return;
                const FileEntry& entry = latest.files[plan.fetch[k]];
                bool done = k < proven.size() && proven[k] != 0;
                if (auto checked = check(entry, done); !checked) {
                    first_error.set(std::move(checked.error()));
                    group.cancel_group_execution();
                    return;
                }
                auto before = verified.fetch_add(entry.size, std::memory_order_relaxed);
                if (progress) {
                    progress({.phase = Phase::verifying, .done = before + entry.size, .total = total, .actual = entry.size});
                }
            }
        },
        group);

    if (auto error = first_error.take()) return fail(std::move(*error));
    return {};
}

// Every staged byte reaches the disk before the first installed file
// changes: a power cut after a move must find the new content, not a hole.
// One flush of the file system, not an fdatasync per file: each of those
// flushes the disk's cache on its own, and on a fresh install they cost
// twenty times more.
Status flush_staged(const TreeDir& staging) {
    if (auto flushed = os::flush_file_system(staging.fd()); !flushed) return fail(at(std::move(flushed.error()), "flushing", staging.path()));
    return {};
}

// Errors that mean a file in the way is held open or not ours to replace.
bool in_use(std::optional<int> code) {
    return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY;
}

Status move_into_place(const Session& session, const TreeDir& staging, const FileEntry& entry) {
    auto [parent, leaf] = split_parent(entry.path);
    // A file or link where the release needs a directory is cleared by
    // make_dir, a directory where it needs a file by move: with or without
    // a record, nothing else may block the release's own paths.
    auto to = session.root.make_dir(parent);
    if (!to) return fail(std::move(to.error()));
    auto from = staging.open_dir(parent);
    if (!from) return fail(std::move(from.error()));
    auto moved = from->move(leaf, *to, leaf);
    if (moved) return {};
    bool hint = in_use(moved.error().os_code());
    return fail(std::move(moved.error())
                    .context(hint ? fmt::format("replacing {} (is the game still open?)", entry.path)
                                  : fmt::format("replacing {}", entry.path)));
}

// Deletes the dropped file `path`: true when it was there and went, false
// when nothing of the record's is there (gone already, a link or file on
// the way, or a directory, which may be the new release's own folder where
// a file used to be). A link is never followed. A file that stays fails
// with "removing {path}" over the system error: ignored, it would be left
// on disk while the new record no longer lists it, and no later update
// would ever try again.
Result<bool> remove_dropped(const TreeDir& root, std::string_view path) {
    auto [parent, leaf] = split_parent(path);
    auto dir = root.open_dir(parent);
    if (!dir) {
        auto code = dir.error().os_code();
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) return false;
        return fail(at(std::move(dir.error()), "removing", root.display(path)));
    }
    std::string name(leaf);
    struct stat info {};
    if (::fstatat(dir->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return fail(at(Error::last_system(), "removing", root.display(path)));
    }
    if (S_ISDIR(info.st_mode)) return false;
    if (::unlinkat(dir->fd(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return fail(at(Error::last_system(), "removing", root.display(path)));
    }
    return true;
}

// Written aside, flushed, then renamed over `name`: the file is whole, or
// the old one. The caller flushes the directory.
Status replace_in_kiv(const Session& session, std::string_view name, std::string_view bytes) {
    const std::string aside = fmt::format("{}.new", name);
    auto written = [&]() -> Status {
        auto fd = session.kiv.create_file(aside, O_WRONLY | O_TRUNC);
        if (!fd) return fail(std::move(fd.error()));
        if (auto w = util::write_all_at(fd->get(), bytes, 0); !w) return w;
        if (auto flushed = os::flush_file(fd->get()); !flushed) return flushed;
        return session.kiv.move(aside, session.kiv, name);
    }();
    if (!written) (void)::unlinkat(session.kiv.fd(), aside.c_str(), 0);
    return written;
}

}  // namespace

Result<Applied> commit(const Session& session, const TreeDir& staging, const Manifest& latest, const Plan& plan,
                       std::span<const std::uint8_t> proven, const ProgressFn& progress) {
    if (auto checked = verify(staging, latest, plan, proven, progress); !checked) return fail(std::move(checked.error()));
    if (auto flushed = flush_staged(staging); !flushed) return fail(std::move(flushed.error()));

    // Only now, with every new file proven and on disk, do the installed
    // files change.
    for (auto i : plan.fetch) {
        if (auto moved = move_into_place(session, staging, latest.files[i]); !moved) return fail(std::move(moved.error()));
    }
    // Every dropped file is tried, but one that stays ends the update here,
    // before the record: the old record, which still lists it, and the
    // marker remain, so check keeps asking for an update and the next one
    // tries the removal again, as after an interrupted one.
    Applied applied;
    std::optional<Error> first_left;
    for (const auto& path : plan.remove) {
        auto removed = remove_dropped(session.root, path);
        if (!removed) {
            if (!first_left) first_left = std::move(removed.error());
        } else if (*removed) {
            ++applied.removed;
        }
    }
    if (first_left) return fail(std::move(*first_left));
    if (auto finished = finish(session, latest); !finished) return fail(std::move(finished.error()));
    return applied;
}

Status finish(const Session& session, const Manifest& latest) {
    for (const auto& entry : latest.files) {
        if (!entry.exec) continue;
        auto path = session.root.display(entry.path);
        // Opened without following links: a link here is never chmodded
        // through (planning counts it as not current, so it was replaced).
        auto fd = session.root.open(entry.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!fd) return fail(at(std::move(fd.error()), "setting the mode of", path));
        struct stat info {};
        if (::fstat(fd->get(), &info) != 0) return fail(at(Error::last_system(), "setting the mode of", path));
        if (!S_ISREG(info.st_mode)) return fail_msg(fmt::format("setting the mode of {}: not a regular file", path.string()));
        if (::fchmod(fd->get(), (info.st_mode & 07777) | 0755) != 0) {
            return fail(at(Error::last_system(), "setting the mode of", path));
        }
    }

    // Everything the record is about to vouch for reaches the disk first:
    // moves, removals and modes, including those of an interrupted run.
    if (auto flushed = os::flush_file_system(session.root.fd()); !flushed)
        return fail(at(std::move(flushed.error()), "flushing", session.root.path()));

    // The signature goes first: a cut between the two renames leaves the
    // new signature over the old record, whose floor then only lets the
    // same release finish installing. The other way round would let an
    // older release in once.
    auto record_signature_path = session.kiv.display(record_signature_name);
    if (!latest.signature.empty()) {
        if (auto kept = replace_in_kiv(session, record_signature_name, latest.signature); !kept) {
            return fail(at(std::move(kept.error()), "writing", record_signature_path));
        }
    } else if (::unlinkat(session.kiv.fd(), std::string(record_signature_name).c_str(), 0) != 0 && errno != ENOENT) {
        // A signature left from a signed install must not vouch for this record.
        return fail(at(Error::last_system(), "removing", record_signature_path));
    }
    if (auto written = replace_in_kiv(session, record_name, latest.to_bytes()); !written) {
        return fail(at(std::move(written.error()), "writing", session.kiv.display(record_name)));
    }
    if (auto synced = session.kiv.sync(); !synced) return synced;

    // The marker goes last: until it does, the next plan re-examines everything.
    (void)session.kiv.remove_all(staging_name);
    (void)::unlinkat(session.kiv.fd(), std::string(marker_name).c_str(), 0);
    // Made durable too, or a power cut soon after would bring the marker
    // back and the next start would digest every file again.
    (void)session.kiv.sync();
    return {};
}

}  // namespace detail

Status Installer::finish(const Manifest& latest) const {
    auto session = detail::open_session(*this);
    if (!session) return fail(std::move(session.error()));
    return detail::finish(*session, latest);
}

}  // namespace kivpatch::install
