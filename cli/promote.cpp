// `kivpatch promote`: a kept release becomes the latest again (a rollback,
// or a release published ahead and made live later).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "command.hpp"
#include "kivpatch/store.hpp"
#include "kivpatch/util/file.hpp"
#include "options.hpp"
#include "releases.hpp"
#include "store.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view help = R"(Usage: kivpatch promote --store STORE [--platform P] VERSION

Makes the kept release VERSION of platform P the latest again: rewrites
STORE/P/latest.json with the bytes of STORE/P/releases/VERSION.json, once
every chunk object it needs is found in the store. A signature kept as
releases/VERSION.json.minisig goes along as latest.json.minisig, written
first; without one, the replaced release's latest.json.minisig is removed.

  --store STORE        the chunk store
  --platform P         the platform (default: {})
  -q, --quiet          print nothing on success
  -h, --help           show this help
)";

enum Id { store, platform };
constexpr OptionSpec specs[] = {{"store", true, store}, {"platform", true, platform}, quiet_spec};

Status promote(const fs::path& root, const std::string& platform, const std::string& version) {
    const std::string kept_path = store::release_path(platform, version);
    auto bytes = util::read_whole_file(root / kept_path);
    if (!bytes && bytes.error().os_code() == ENOENT) {
        auto versions = kept_versions(root, platform);
        std::string known = versions && !versions->empty() ? "" : "none";
        if (versions) {
            std::sort(versions->begin(), versions->end(), older_version);
            for (const auto& v : *versions) known += (known.empty() ? "" : ", ") + v;
        }
        return fail_msg(fmt::format("{} keeps no release {} for {} (kept: {})", root.string(), version, platform, known));
    }
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading {}", (root / kept_path).string())));
    auto manifest = Manifest::parse(*bytes);
    if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", (root / kept_path).string())));

    // A latest.json whose objects are gone would fail every player's update.
    std::set<std::string_view> missing;
    for (const auto& file : manifest->files)
        for (const auto& chunk : file.chunks)
            if (!missing.contains(chunk.hash) && ::access(object_path(root, chunk.hash).c_str(), F_OK) != 0)
                missing.insert(chunk.hash);
    if (!missing.empty())
        return fail_msg(fmt::format("{} for {} needs {} chunk {} that {} lacks (removed by gc?)", version, platform,
                                    missing.size(), missing.size() == 1 ? "object" : "objects", root.string()));

    // The signature before the manifest it signs, as publish writes them.
    const fs::path latest = root / store::manifest_path(platform);
    const fs::path latest_signature = root / store::manifest_signature_path(platform);
    auto signature = read_existing(root / (kept_path + std::string(kivpatch::store::signature_suffix)));
    if (!signature) return fail(std::move(signature).error());
    if (*signature) {
        if (auto w = util::write_whole(latest_signature, **signature, util::Durability::flushed); !w) return w;
    } else if (::unlink(latest_signature.c_str()) == 0) {
        if (auto synced = util::sync_dir(latest.parent_path()); !synced)
            return fail(std::move(synced.error()).context(fmt::format("removing {}", latest_signature.string())));
    } else if (errno != ENOENT) {
        return fail(Error::last_system().context(fmt::format("removing {}", latest_signature.string())));
    }
    // The kept bytes unchanged, so a kept signature still matches them.
    return util::write_whole(latest, *bytes, util::Durability::flushed);
}

}  // namespace

int run_promote(int argc, char** argv) {
    auto parsed = parse_args("promote", argc, argv, specs);
    if (!parsed) return exit_usage(parsed.error());
    if (parsed->help) {
        std::fputs(fmt::format(fmt::runtime(help), host_platform()).c_str(), stdout);
        return 0;
    }
    fs::path root;
    std::string chosen_platform(host_platform());
    for (const auto& [id, value] : parsed->options) {
        if (id == store) root = value;
        if (id == platform) chosen_platform = value;
    }
    if (root.empty()) return exit_usage(Error::msg("promote needs --store STORE"));
    if (parsed->operands.size() != 1)
        return exit_usage(Error::msg("promote needs one VERSION (see 'kivpatch promote --help')"));
    const std::string& version = parsed->operands[0];
    if (!is_release_version(version))
        return exit_usage(Error::msg(fmt::format("VERSION must be a semantic version such as 1.4.0, not '{}'", version)));
    if (!is_platform_name(chosen_platform))
        return exit_usage(Error::msg(fmt::format(
            "--platform must be a plain name of letters, digits, '.', '_' or '-', not '{}'", chosen_platform)));

    auto lock = lock_store(root, StoreUse::shared);
    if (!lock) return exit_failure(lock.error());
    auto before = read_store_manifest(root, store::manifest_path(chosen_platform));
    if (auto promoted = promote(root, chosen_platform, version); !promoted) return exit_failure(promoted.error());
    if (!has_option(*parsed, common_quiet)) {
        const std::string was = before && *before ? fmt::format(" (was {})", (*before)->version) : "";
        std::printf("%s is now the latest release of %s%s\n", version.c_str(), chosen_platform.c_str(), was.c_str());
    }
    return 0;
}

}  // namespace kivpatch::cli
