#include "kivpatch/check.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "install/matching.hpp"
#include "install/session.hpp"
#include "install/stale.hpp"
#include "kivpatch/json.hpp"

namespace kivpatch::install {

Result<Check> check(const Installer& installer, std::string_view platform, const ProgressFn& progress) {
    Check result;
    auto root = detail::TreeDir::open_root(installer.dir(), detail::RootCreate::no);
    // A check needs paths, sizes and digests only. The latest manifest is
    // read into a listing, without chunk lists, and the record then read
    // past it file by file, keeping nothing of its own: on a large install
    // neither document is held beside the other.
    auto latest = detail::latest_listing(installer, platform);
    // Offline is a state to show, not a failure; why is kept for whoever
    // has to find out.
    if (!latest) {
        const auto head = root ? detail::scan_record(*root, [](std::size_t, Listing::File) {}) : std::nullopt;
        if (head) result.installed = head->version;
        // The innermost message is the one reason ("... expired at ..."),
        // short enough for a status line.
        if (latest.error().refused) result.refused = latest.error().error.messages().back();
        result.offline_cause = std::move(latest.error().error);
        return result;
    }

    // Per latest file, what the record's first entry with its path says.
    enum : std::uint8_t { unseen, same, other };
    std::vector<std::uint8_t> recorded(latest->size(), unseen);
    bool dropped = false;
    const auto head = [&]() -> std::optional<Listing::Head> {
        if (!root) return std::nullopt;
        const detail::PathTable<Listing> latest_paths(*latest);
        return detail::scan_record(*root, [&](std::size_t index, Listing::File file) {
            if (index == 0) {
                std::ranges::fill(recorded, unseen);
                dropped = false;
            }
            auto at = latest_paths.find(file.path);
            if (at < 0) {
                dropped = true;
                return;
            }
            auto& seen = recorded[static_cast<std::size_t>(at)];
            if (seen == unseen) seen = file.hash == (*latest)[static_cast<std::size_t>(at)].hash ? same : other;
        });
    }();
    if (head) result.installed = head->version;

    const bool full = detail::digest_everything(Mode::quick, head.has_value(), root ? &*root : nullptr);
    auto stale = detail::stale_files(
        root ? &*root : nullptr, *latest, full, [&](std::size_t i) { return recorded[i] == same; }, progress);
    result.online = true;
    result.needs_update = !head || !stale.empty() || dropped;
    return result;
}

std::string to_json(const Check& check) {
    std::string out = R"({"installed":)";
    if (check.installed) {
        append_json_string(out, *check.installed);
    } else {
        out += "null";
    }
    fmt::format_to(std::back_inserter(out), R"(,"online":{},"needs_update":{})", check.online, check.needs_update);
    if (check.refused) {
        out += R"(,"refused":)";
        append_json_string(out, *check.refused);
    }
    out += '}';
    return out;
}

}  // namespace kivpatch::install
