#include "releases.hpp"

#include <fmt/format.h>

#include "kivpatch/store.hpp"
#include "kivpatch/semver.hpp"

namespace kivpatch::cli {
using kivpatch::parse_semver;
using kivpatch::precedence;

namespace {

// The same release as far as a player can tell: the same files with the
// same content and modes, started the same way. Chunk boundaries may
// differ (another --chunk-size) without the content differing.
bool same_content(const Manifest& a, const Manifest& b) {
    if (a.launch != b.launch || a.files.size() != b.files.size()) return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const auto& x = a.files[i];
        const auto& y = b.files[i];
        if (x.path != y.path || x.size != y.size || x.hash != y.hash || x.exec != y.exec) return false;
    }
    return true;
}

}  // namespace

Status check_platform_name(std::string_view name) {
    // One spelling per platform: "Linux" beside "linux" would split a
    // store's releases between two folders that launchers tell apart.
    constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyz0123456789-";
    // A leading '-' would read as an option wherever the name is typed.
    auto valid = [&](std::string_view n) {
        return !n.empty() && n.front() != '-' && n != store::chunks_dir &&
               n.find_first_not_of(allowed) == std::string_view::npos;
    };
    if (valid(name)) return {};
    std::string lower;
    for (char c : name) {
        const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        lower += (l == '_' || l == '.') ? '-' : l;
    }
    std::string hint;
    if (lower != name && valid(lower)) hint = fmt::format(" (did you mean '{}'?)", lower);
    return fail_msg(fmt::format("--platform must be a plain name of lower-case letters, digits and '-', not '{}'{}", name,
                                hint));
}

bool is_release_version(std::string_view version) { return parse_semver(version).has_value(); }

bool older_version(std::string_view a, std::string_view b) {
    const auto x = parse_semver(a);
    const auto y = parse_semver(b);
    if (x && y) return precedence(*x, *y) < 0;
    if (x || y) return !x;
    return a < b;
}

Status may_replace(const Manifest& current, std::string_view version, const Manifest* content, Force force) {
    if (force == Force::yes) return {};
    const auto was = parse_semver(current.version);
    const auto now = parse_semver(version);
    // A latest release published before versions had to be semantic has
    // no order to keep.
    if (!was || !now) return {};
    const auto order = precedence(*now, *was);
    if (order < 0)
        return fail_msg(fmt::format("{} is older than the published {} of {} (use --force to publish it anyway)",
                                    version, current.version, current.platform));
    if (order == 0 && content != nullptr && !same_content(current, *content))
        return fail_msg(fmt::format("{} is already published for {} with other content (use --force to replace it)",
                                    current.version, current.platform));
    return {};
}

}  // namespace kivpatch::cli
