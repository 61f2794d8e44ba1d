#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "install/matching.hpp"
#include "install/session.hpp"
#include "install/stale.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install {
namespace {

using detail::PathTable;
using detail::TreeDir;

Result<Plan> plan_against(const Installer& installer, const TreeDir* root, const Manifest* recorded,
                          const Manifest& latest, Mode mode, const ProgressFn& progress) {
    const bool full = detail::digest_everything(mode, recorded != nullptr, root);

    Plan plan;
    if (full) {
        plan.fetch = detail::stale_files(root, latest, full, [](std::size_t) { return false; }, progress);
    } else {
        // Built once: looking each path up by scanning the other list would
        // cost files × files on a large install. First occurrence wins.
        const PathTable<Manifest> recorded_paths(*recorded);
        plan.fetch = detail::stale_files(
            root, latest, full,
            [&](std::size_t i) {
                auto at = recorded_paths.find(latest.files[i].path);
                return at >= 0 && recorded->files[static_cast<std::size_t>(at)].hash == latest.files[i].hash;
            },
            progress);
    }
    if (recorded != nullptr) {
        const PathTable<Manifest> latest_paths(latest);
        for (const auto& entry : recorded->files) {
            if (latest_paths.find(entry.path) < 0) plan.remove.push_back(entry.path);
        }
    }

    // With nothing to fetch there is nothing to count: skip the index and
    // its metadata query per recorded file.
    if (plan.fetch.empty()) return plan;
    const auto& files = latest.files;
    auto local = installer.local_chunks(recorded);
    std::unordered_map<std::string_view, std::uint32_t> to_download;
    for (auto i : plan.fetch) {
        for (const auto& chunk : files[i].chunks) {
            if (!local.contains(chunk.hash)) to_download[chunk.hash] = chunk.packed;
        }
    }
    for (const auto& [digest, packed] : to_download) plan.download_bytes += packed;
    return plan;
}

}  // namespace

Result<Plan> Installer::plan(const Manifest& latest, Mode mode, const ProgressFn& progress) const {
    // Read-only: no lock, nothing created. Without an install directory
    // nothing is current.
    auto opened = detail::TreeDir::open_root(dir(), detail::RootCreate::no);
    const detail::TreeDir* root = opened ? &*opened : nullptr;
    auto record = root ? detail::read_record(*root) : std::nullopt;
    return plan_against(*this, root, record ? &*record : nullptr, latest, mode, progress);
}

}  // namespace kivpatch::install
