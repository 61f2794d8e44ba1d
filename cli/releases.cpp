#include "releases.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "kivpatch/store.hpp"
#include "kivpatch/util/file.hpp"
#include "kivpatch/semver.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;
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

Result<std::vector<std::string>> entries_of(const fs::path& dir, fs::file_type type) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return names;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code stat_ec;
        if (it->symlink_status(stat_ec).type() == type) names.push_back(it->path().filename().string());
    }
    if (ec) return fail(Error::from(ec).context(fmt::format("reading {}", dir.string())));
    return names;
}

}  // namespace

Result<std::optional<Manifest>> read_store_manifest(const fs::path& store, std::string_view path) {
    const fs::path full = store / path;
    auto bytes = util::read_whole_file(full);
    if (!bytes) {
        if (bytes.error().os_code() == ENOENT) return std::nullopt;
        return fail(std::move(bytes.error()).context(fmt::format("reading {}", full.string())));
    }
    auto manifest = Manifest::parse(*bytes);
    if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", full.string())));
    return std::optional<Manifest>(std::move(*manifest));
}

bool is_platform_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name == "chunks") return false;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
           std::string_view::npos;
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

Result<std::vector<std::string>> kept_versions(const fs::path& store, std::string_view platform) {
    auto names = entries_of(store / store::releases_dir(platform), fs::file_type::regular);
    if (!names) return fail(std::move(names).error());
    std::vector<std::string> versions;
    for (const auto& name : *names) {
        if (name.size() > 5 && name.ends_with(".json")) versions.push_back(name.substr(0, name.size() - 5));
    }
    return versions;
}

Result<std::vector<std::string>> store_platforms(const fs::path& store) {
    auto names = entries_of(store, fs::file_type::directory);
    if (!names) return fail(std::move(names).error());
    std::erase(*names, "chunks");
    return names;
}

}  // namespace kivpatch::cli
