#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <fmt/format.h>

#include "install/matching.hpp"
#include "install/session.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install {

Result<Plan> Installer::plan(const Manifest& latest, Mode mode, const ProgressFn& progress) const {
    // Read-only: no lock, nothing created. Without an install directory
    // nothing is current.
    auto opened = detail::TreeDir::open_root(dir(), detail::RootCreate::no);
    const detail::TreeDir* root = opened ? &*opened : nullptr;
    auto record = root ? detail::read_record(*root) : std::nullopt;
    const Manifest* recorded = record ? &*record : nullptr;
    bool full = mode == Mode::full || !record || root->stat(fmt::format("{}/{}", kiv_dir, marker_name)).has_value();

    std::uint64_t total = 0;
    if (full) {
        for (const auto& entry : latest.files) total += entry.size;
    }
    std::atomic<std::uint64_t> done{0};

    // Built once: looking each path up by scanning the other list would
    // cost files × files on a large install. First occurrence wins.
    detail::PathIndex by_path;
    if (recorded != nullptr) by_path = detail::index_by_path(*recorded);

    std::optional<detail::RealDirs> dirs;
    if (!full && root != nullptr) dirs.emplace(*root, latest);

    const auto& files = latest.files;
    std::vector<std::uint8_t> stale(files.size(), 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const FileEntry& entry = files[i];
            const FileEntry* same_path = nullptr;
            if (!full && recorded != nullptr) {
                auto it = by_path.find(entry.path);
                if (it != by_path.end()) same_path = it->second;
            }
            std::uint64_t digested = 0;
            stale[i] = detail::file_matches(root, entry, same_path, full ? Mode::full : Mode::quick, dirs ? &*dirs : nullptr,
                                            &digested)
                           ? 0
                           : 1;
            if (full) {
                auto before = done.fetch_add(entry.size, std::memory_order_relaxed);
                if (progress) {
                    progress({.phase = Phase::checking, .done = before + entry.size, .total = total, .actual = digested});
                }
            }
        }
    });

    Plan plan;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (stale[i] != 0) plan.fetch.push_back(i);
    }

    if (recorded != nullptr) {
        std::unordered_set<std::string_view> latest_paths;
        latest_paths.reserve(files.size());
        for (const auto& entry : files) latest_paths.insert(entry.path);
        for (const auto& entry : recorded->files) {
            if (!latest_paths.contains(entry.path)) plan.remove.push_back(entry.path);
        }
    }

    // With nothing to fetch there is nothing to count: skip the index and
    // its metadata query per recorded file.
    if (plan.fetch.empty()) return plan;
    auto local = local_chunks(recorded);
    std::unordered_map<std::string_view, std::uint32_t> to_download;
    for (auto i : plan.fetch) {
        for (const auto& chunk : files[i].chunks) {
            if (!local.contains(chunk.hash)) to_download[chunk.hash] = chunk.packed;
        }
    }
    for (const auto& [digest, packed] : to_download) plan.download_bytes += packed;
    return plan;
}

}  // namespace kivpatch::install
