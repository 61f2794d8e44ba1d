// Installer::apply: one update's changes, in the order they happen. The
// lock, the space check and the marker come before anything is staged;
// the transfer fills staging; the commit proves and moves it into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "install/commit.hpp"
#include "install/delta.hpp"
#include "install/index_prefetch.hpp"
#include "install/session.hpp"
#include "install/space.hpp"
#include "install/transfer.hpp"
#include "install/tree.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install {
namespace {

// Creates or reopens a staged file without truncating it, so chunks an
// interrupted run wrote stay, and gives it the entry's length. Leftovers of
// an earlier release in the way (a staged file where this one needs a
// directory, a directory where it needs a file) and links are cleared by
// the tree. An executable gets its bits here, on our own file, so that
// nothing is ever chmodded through a link in the install directory.
// True when the file was empty before, so that it now holds only zeros.
Result<bool> size_staged(const detail::TreeDir& staging, const FileEntry& entry) {
    auto [parent, leaf] = detail::split_parent(entry.path);
    auto dir = staging.make_dir(parent);
    if (!dir) return fail(std::move(dir.error()));
    auto fd = dir->create_file(leaf, O_WRONLY);
    if (!fd) return fail(std::move(fd.error()));
    auto path = staging.display(entry.path);
    struct stat before {};
    if (::fstat(fd->get(), &before) != 0) return fail(Error::last_system().context(fmt::format("sizing {}", path.string())));
    while (::ftruncate(fd->get(), static_cast<off_t>(entry.size)) != 0) {
        if (errno != EINTR) return fail(Error::last_system().context(fmt::format("sizing {}", path.string())));
    }
    if (entry.exec) {
        struct stat info {};
        if (::fstat(fd->get(), &info) != 0 || ::fchmod(fd->get(), (info.st_mode & 07777) | 0755) != 0) {
            return fail(Error::last_system().context(fmt::format("setting the mode of {}", path.string())));
        }
    }
    return before.st_size == 0;
}

}  // namespace

Result<Applied> Installer::apply(const Manifest& latest, const Plan& plan, const ProgressFn& progress,
                                 detail::IndexPrefetch* prefetched) const {
    for (auto i : plan.fetch) {
        if (i >= latest.files.size()) {
            return fail_msg(fmt::format("the plan names file {} of a manifest with {} files", i, latest.files.size()));
        }
    }
    // The directories the session is about to make, deepest first: a
    // refusal for lack of room takes them away again, so that nothing is
    // left where nothing was.
    std::vector<std::filesystem::path> made;
    {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(kiv_path(), ec))) made.push_back(kiv_path());
        for (auto up = dir(); !up.empty() && !std::filesystem::exists(std::filesystem::symlink_status(up, ec));
             up = up.parent_path()) {
            made.push_back(up);
            if (up == up.parent_path()) break;
        }
    }
    // Held until apply returns: staging, the moves and the record belong to
    // this update alone.
    auto session = detail::open_session(*this);
    if (!session) return fail(std::move(session.error()));
    if (plan.fetch.empty() && plan.remove.empty()) {
        if (auto finished = detail::finish(*session, latest); !finished) return fail(std::move(finished.error()));
        return Applied{};
    }
    // Before anything is staged: a disk that cannot take the update must
    // say so now, not fill up halfway and leave staging behind.
    if (auto room = detail::check_space(*session, latest, plan); !room) {
        // Each is empty: nothing has been staged yet. One that is not
        // (someone else's file appeared) simply stays.
        for (const auto& path : made) ::rmdir(path.c_str());
        return fail(std::move(room.error()));
    }

    auto staging = session->kiv.make_dir(staging_name);
    if (!staging) return fail(std::move(staging.error()));
    {
        // From here on an interruption leaves the marker, and the next
        // plan examines every file.
        auto marker = session->kiv.create_file(marker_name, O_WRONLY | O_TRUNC);
        if (!marker) return fail(std::move(marker.error()));
    }

    std::vector<const FileEntry*> staged;
    staged.reserve(plan.fetch.size());
    std::vector<std::uint8_t> fresh;
    fresh.reserve(plan.fetch.size());
    std::vector<detail::Job> jobs;
    std::unordered_map<std::string_view, std::size_t> job_of;
    for (auto i : plan.fetch) {
        const FileEntry& entry = latest.files[i];
        staged.push_back(&entry);
        auto sized = size_staged(*staging, entry);
        if (!sized) return fail(std::move(sized.error()));
        fresh.push_back(*sized ? 1 : 0);
        std::uint64_t offset = 0;
        for (const auto& chunk : entry.chunks) {
            auto [it, fresh] = job_of.try_emplace(chunk.hash, jobs.size());
            if (fresh) jobs.push_back({.digest = chunk.hash, .size = chunk.size, .packed = chunk.packed, .placements = {}});
            jobs[it->second].placements.push_back({.file = staged.size() - 1, .offset = offset});
            offset += chunk.size;
        }
    }

    auto record = detail::read_record(session->root);
    const ChunkIndex local = local_chunks(record ? &*record : nullptr);
    std::vector<std::uint8_t> proven;
    // Known only now: what travels is the plan's total less what deltas save.
    const auto deltas = detail::find_deltas(*this, session->root, local, jobs, latest, record ? &*record : nullptr,
                                           prefetched);
    const detail::Staging work{.root = session->root, .staging = *staging, .files = staged, .fresh = fresh,
                               .jobs = jobs, .local = local,
                               .download_total = deltas ? detail::download_total(plan.download_bytes, jobs, *deltas)
                                                        : plan.download_bytes,
                               .deltas = deltas ? &*deltas : nullptr};
    if (auto filled = detail::run_jobs(*this, work, progress, proven); !filled) return fail(std::move(filled.error()));

    return detail::commit(*session, *staging, latest, plan, proven, progress);
}

}  // namespace kivpatch::install
