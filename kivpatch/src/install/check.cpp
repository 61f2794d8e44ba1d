#include "kivpatch/check.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "install/matching.hpp"
#include "install/session.hpp"
#include "install/stale.hpp"
#include "kivpatch/json.hpp"

namespace kivpatch::install {

Result<Check> check(const Installer& installer, std::string_view platform, const ProgressFn& progress) {
    Check result;
    // A check needs paths, sizes and digests only: the record and the
    // latest manifest are read into listings, without their chunk lists,
    // so that both fit beside each other on a large install.
    auto root = detail::TreeDir::open_root(installer.dir(), detail::RootCreate::no);
    const auto record = root ? detail::read_record_listing(*root) : std::nullopt;
    if (record) result.installed = record->version();

    auto latest = detail::latest_listing(installer, platform);
    // Offline is a state to show, not a failure; why is kept for whoever
    // has to find out.
    if (!latest) {
        result.offline_cause = std::move(latest.error());
        return result;
    }

    // As planning decides: an interrupted update makes every file suspect.
    const bool full = !record || root->stat(fmt::format("{}/{}", kiv_dir, marker_name)).has_value();
    auto stale = detail::find_stale(root ? &*root : nullptr, record ? &*record : nullptr, *latest, full, progress);
    result.online = true;
    result.needs_update = !record || !stale.fetch.empty() || !stale.remove.empty();
    return result;
}

std::string to_json(const Check& check) {
    std::string out = R"({"installed":)";
    if (check.installed) {
        append_json_string(out, *check.installed);
    } else {
        out += "null";
    }
    fmt::format_to(std::back_inserter(out), R"(,"online":{},"needs_update":{}}})", check.online, check.needs_update);
    return out;
}

}  // namespace kivpatch::install
