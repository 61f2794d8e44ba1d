#include "install/space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace kivpatch::install::detail {
namespace {

constexpr std::uint64_t mib = 1024u * 1024u;

// Bytes the staged files still need. A file an interrupted run left in
// staging already holds the blocks it wrote; its holes still need space.
std::uint64_t still_to_stage(const Session& session, const Manifest& latest, const Plan& plan) {
    auto staging = session.kiv.open_dir(staging_name);
    std::uint64_t need = 0;
    for (auto i : plan.fetch) {
        const FileEntry& entry = latest.files[i];
        std::uint64_t held = 0;
        if (staging) {
            if (auto info = staging->stat(entry.path); info && S_ISREG(info->st_mode)) {
                held = std::min<std::uint64_t>(static_cast<std::uint64_t>(info->st_blocks) * 512u, entry.size);
            }
        }
        need += entry.size - held;
    }
    return need;
}

}  // namespace

Status check_space(const Session& session, const Manifest& latest, const Plan& plan) {
    if (plan.fetch.empty()) return {};
    struct statvfs fs {};
    // A read-only file system refuses the first write with its own, truer
    // error; how much room it has does not matter.
    if (::fstatvfs(session.root.fd(), &fs) != 0 || (fs.f_flag & ST_RDONLY) != 0) return {};
    // What an unprivileged writer may use: the blocks reserved for root
    // are not the player's to fill.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const std::uint64_t need = still_to_stage(session, latest, plan) + disk_margin;
    if (need <= free_bytes) return {};
    const std::uint64_t short_by = (need - free_bytes + mib - 1) / mib;
    return fail_msg(fmt::format("not enough disk space: need {} MiB more on {}", short_by, session.root.path().string()));
}

}  // namespace kivpatch::install::detail
