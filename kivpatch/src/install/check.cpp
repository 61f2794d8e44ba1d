#include "kivpatch/check.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "kivpatch/json.hpp"

namespace kivpatch::install {

Result<Check> check(const Installer& installer, std::string_view platform, const ProgressFn& progress) {
    Check result;
    const auto record = installer.installed();
    if (record) result.installed = record->version;

    auto latest = installer.latest(platform);
    // Offline is a state to show, not a failure; why is kept for whoever
    // has to find out.
    if (!latest) {
        result.offline_cause = std::move(latest.error());
        return result;
    }

    auto plan = installer.plan(*latest, Mode::quick, progress);
    if (!plan) return fail(std::move(plan.error()));
    result.online = true;
    result.needs_update = needs_update(*plan, record.has_value());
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
