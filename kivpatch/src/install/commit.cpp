#include "install/commit.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "kivpatch/util/file.hpp"

namespace kivpatch::install {
namespace {

// Digests every staged file on the shared pool; the first wrong or
// unreadable file cancels the files not yet started.
Status verify(const Installer& installer, const Manifest& latest, const Plan& plan, const ProgressFn& progress) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::uint64_t total = 0;
    for (auto i : plan.fetch) total += latest.files[i].size;
    std::atomic<std::uint64_t> verified{0};
    std::vector<std::optional<Error>> errors(plan.fetch.size());
    std::atomic<std::size_t> first_failed{none};
    tbb::task_group_context group;

    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, plan.fetch.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
                if (group.is_group_execution_cancelled()) return;
                const FileEntry& entry = latest.files[plan.fetch[k]];
                auto digest = hash_file(installer.staging_path() / entry.path);
                if (!digest || *digest != entry.hash) {
                    errors[k] = digest ? Error::msg(fmt::format("{} came out wrong after the update", entry.path))
                                       : std::move(digest.error());
                    std::size_t expected = none;
                    first_failed.compare_exchange_strong(expected, k);
                    group.cancel_group_execution();
                    return;
                }
                auto before = verified.fetch_add(entry.size, std::memory_order_relaxed);
                if (progress) progress({.phase = Phase::verifying, .done = before + entry.size, .total = total});
            }
        },
        group);

    if (auto k = first_failed.load(); k != none) return fail(std::move(*errors[k]));
    return {};
}

using Removing = std::unordered_set<std::string_view>;

// A release may turn a file into a directory ("data" → "data/x") or back.
// Removals come after the moves, so the old entry would block the new one
// on every run; clear it early, but only when the plan removes it anyway.
bool clear_removed_ancestors(const std::filesystem::path& dir, std::string_view path, const Removing& removing) {
    bool cleared = false;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        auto ancestor = path.substr(0, slash);
        if (removing.contains(ancestor) && !std::filesystem::is_directory(dir / ancestor)) {
            cleared |= ::unlink((dir / ancestor).c_str()) == 0;
        }
    }
    return cleared;
}

// Deletes the removed files under the directory that stands where a file
// must go, then the directories that leaves empty, the directory itself
// last. Anything the plan keeps stays, and so does the directory then.
void clear_removed_tree(const std::filesystem::path& dir, std::string_view path, const Removing& removing) {
    std::string prefix = std::string(path) + "/";
    for (auto removed : removing) {
        if (removed.starts_with(prefix)) (void)::unlink((dir / removed).c_str());
    }
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir / path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
    }
    std::ranges::sort(dirs, std::ranges::greater{});  // children before parents
    for (const auto& d : dirs) (void)::rmdir(d.c_str());
    (void)::rmdir((dir / path).c_str());
}

Status move_into_place(const Installer& installer, const FileEntry& entry, const Removing& removing) {
    auto target = installer.dir() / entry.path;
    auto made = util::make_dirs(target.parent_path());
    if (!made && clear_removed_ancestors(installer.dir(), entry.path, removing)) made = util::make_dirs(target.parent_path());
    if (!made) return made;
    auto staged = installer.staging_path() / entry.path;
    if (::rename(staged.c_str(), target.c_str()) == 0) return {};
    int code = errno;
    if (std::filesystem::is_directory(target) && !std::filesystem::is_symlink(target)) {
        clear_removed_tree(installer.dir(), entry.path, removing);
        if (::rename(staged.c_str(), target.c_str()) == 0) return {};
        code = errno;
    }
    return fail(Error::system(code).context(fmt::format("replacing {} (is the game still open?)", entry.path)));
}

}  // namespace

namespace detail {

Status commit(const Installer& installer, const Manifest& latest, const Plan& plan, const ProgressFn& progress) {
    if (auto checked = verify(installer, latest, plan, progress); !checked) return checked;

    // Only now, with every new file proven, do the installed files change.
    Removing removing(plan.remove.begin(), plan.remove.end());
    for (auto i : plan.fetch) {
        if (auto moved = move_into_place(installer, latest.files[i], removing); !moved) return moved;
    }

    // A path already gone, or one that cannot go, does not stop the update.
    for (const auto& path : plan.remove) (void)::unlink((installer.dir() / path).c_str());

    return installer.finish(latest);
}

}  // namespace detail

Status Installer::finish(const Manifest& latest) const {
    for (const auto& entry : latest.files) {
        if (!entry.exec) continue;
        auto path = dir_ / entry.path;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return fail(Error::last_system());
        if (::chmod(path.c_str(), (info.st_mode & 07777) | 0755) != 0) return fail(Error::last_system());
    }

    if (auto made = util::make_dirs(kiv_path()); !made) return made;
    {
        auto record = util::open_file(record_path(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (!record) return fail(std::move(record.error()));
        if (auto written = util::write_all_at(record->get(), latest.to_bytes(), 0); !written) return written;
    }

    // The marker goes last: until it does, the next plan re-examines everything.
    std::error_code ignored;
    std::filesystem::remove_all(staging_path(), ignored);
    (void)::unlink(marker_path().c_str());
    return {};
}

}  // namespace kivpatch::install
