#include <sys/stat.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "install/matching.hpp"
#include "install/session.hpp"
#include "install/stale.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install {

Result<Plan> Installer::plan(const Manifest& latest, Mode mode, const ProgressFn& progress) const {
    // Read-only: no lock, nothing created. Without an install directory
    // nothing is current.
    auto opened = detail::TreeDir::open_root(dir(), detail::RootCreate::no);
    const detail::TreeDir* root = opened ? &*opened : nullptr;
    auto record = root ? detail::read_record(*root) : std::nullopt;
    return detail::plan_against(*this, root, record ? &*record : nullptr, latest, mode, progress);
}

namespace detail {

Result<Plan> plan_against(const Installer& installer, const TreeDir* root, const Manifest* recorded,
                          const Manifest& latest, Mode mode, const ProgressFn& progress) {
    bool full = mode == Mode::full || recorded == nullptr || root->stat(fmt::format("{}/{}", kiv_dir, marker_name)).has_value();

    auto stale = find_stale(root, recorded, latest, full, progress);
    Plan plan;
    plan.fetch = std::move(stale.fetch);
    plan.remove = std::move(stale.remove);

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

}  // namespace detail

}  // namespace kivpatch::install
