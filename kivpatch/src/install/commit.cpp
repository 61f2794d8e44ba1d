#include "install/commit.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "util/file.hpp"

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

Status make_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(Error::system(ec.value()));
    return {};
}

}  // namespace

namespace detail {

Status commit(const Installer& installer, const Manifest& latest, const Plan& plan, const ProgressFn& progress) {
    if (auto checked = verify(installer, latest, plan, progress); !checked) return checked;

    // Only now, with every new file proven, do the installed files change.
    for (auto i : plan.fetch) {
        const FileEntry& entry = latest.files[i];
        auto target = installer.dir() / entry.path;
        if (auto made = make_dirs(target.parent_path()); !made) return made;
        if (::rename((installer.staging_path() / entry.path).c_str(), target.c_str()) != 0) {
            return fail(Error::last_system().context(fmt::format("replacing {} (is the game still open?)", entry.path)));
        }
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

    if (auto made = make_dirs(kiv_path()); !made) return made;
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
