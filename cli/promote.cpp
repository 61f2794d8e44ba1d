// `kivpatch promote`: a kept release becomes the latest again (a rollback,
// or a release published ahead and made live later).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "command.hpp"
#include "kivpatch/minisign.hpp"
#include "kivpatch/release_stamp.hpp"
#include "options.hpp"
#include "releases.hpp"
#include "store.hpp"

namespace kivpatch::cli {
namespace fs = std::filesystem;
namespace {

// The help text carries one "{}" filled with host_platform() through fmt::runtime when printed, so
// any other brace added to it must be doubled.
constexpr std::string_view help = R"(Usage: kivpatch promote --store STORE [--platform P] VERSION

Makes the kept release VERSION of platform P the latest again: rewrites
STORE/P/latest.json with the bytes of STORE/P/releases/VERSION.json, once
every chunk object it needs is found in the store. A signature kept as
releases/VERSION.json.minisig goes along as latest.json.minisig, written
first; without one, the replaced release's latest.json.minisig is removed.

A release signed before the latest one is refused without --force: a
launcher that has the newer release refuses an older signature, so only
new installs would get it. To roll players back, publish the old files
again as a new version.

  --store STORE        the chunk store
  --platform P         the platform (default: {})
  --force              promote a release signed before the latest one
  -q, --quiet          print nothing on success
  -h, --help           show this help
)";

enum Id { opt_store, opt_platform, opt_force };
// These ids run 0 to 2, and quiet_spec brings common_quiet (900), so the command's own ids and the
// shared one cannot collide.
constexpr OptionSpec specs[] = {
    {"store", true, opt_store}, {"platform", true, opt_platform}, {"force", false, opt_force}, quiet_spec};

// When a signature says it was published; nothing when it cannot be read.
std::optional<std::uint64_t> published_at(const std::string& signature_text) {
    // Any failure, whether a signature that does not parse or a trusted comment without a readable
    // stamp, gives nullopt, and signed_order then lets the promotion through.
    auto signature = minisign::parse_signature_text(signature_text);
    if (!signature) return std::nullopt;
    auto stamp = manifest::read_release_stamp(signature->trusted_comment);
    if (!stamp) return std::nullopt;
    return stamp->published;
}

// Signed releases are ordered by their signatures' times, and launchers
// refuse one older than what they have: promoting it reaches new installs
// only. Refused unless forced; a forced one is warned about.
Status signed_order(const Store& store, const std::string& platform, const std::string& version,
                    const std::optional<std::string>& kept_signature, Force force) {
    // An unsigned kept release is never refused for its order; the check needs both signatures
    // present and both stamps readable.
    if (!kept_signature) return {};
    auto latest = store.latest(platform);
    auto latest_signature = store.latest_signature(platform);
    // A failed or empty read of the latest release or its signature is not reported here; it only
    // skips the order check.
    if (!latest || !*latest || !latest_signature || !*latest_signature) return {};
    const auto kept_at = published_at(*kept_signature);
    const auto latest_at = published_at(**latest_signature);
    // Only a strictly older stamp is refused. With kept 100 and latest 200 the promotion is
    // refused unless forced; with 200 against 200 it goes ahead.
    if (!kept_at || !latest_at || *kept_at >= *latest_at) return {};
    const std::string& newer = (**latest).manifest.version;
    const std::string what = fmt::format(
        "{} was signed ({}) before the latest {} ({}): launchers that have {} refuse it as older and stay on it; only "
        "new installs would get {}. To roll players back, publish the files of {} again as a new version",
        version, manifest::utc_text(*kept_at), newer, manifest::utc_text(*latest_at), newer, version, version);
    // With --force the same text goes to stderr as a warning and success is returned, so the
    // promotion goes on.
    if (force == Force::no) return fail_msg(what + " (or use --force to promote it anyway)");
    std::fprintf(stderr, "kivpatch: warning: %s\n", what.c_str());
    return {};
}

// Lists the kept versions for the message of a version that is not kept.
std::string known_versions(const Store& store, std::string_view platform) {
    auto versions = store.kept_versions(platform);
    // "none" appears only when the listing failed or came back empty. Otherwise the string starts
    // empty, so the first version gets no leading comma, e.g. "1.2.0, 1.4.0" after sorting by
    // older_version.
    std::string known = versions && !versions->empty() ? "" : "none";
    if (versions) {
        std::sort(versions->begin(), versions->end(), older_version);
        for (const auto& v : *versions) known += (known.empty() ? "" : ", ") + v;
    }
    return known;
}

Status promote(const Store& store, const std::string& platform, const std::string& version, Force force) {
    auto kept = store.kept(platform, version);
    if (!kept) return fail(std::move(kept).error());
    if (!*kept)
        return fail_msg(fmt::format("{} keeps no release {} for {} (kept: {})", store.dir().string(), version, platform,
                                    known_versions(store, platform)));

    // A latest.json whose objects are gone would fail every player's update.
    std::set<std::string_view> missing;
    // A hash already found missing is not looked up again. The set holds views into the kept
    // manifest's hashes, which `kept` keeps alive for the whole function.
    for (const auto& file : (*kept)->manifest.files)
        for (const auto& chunk : file.chunks)
            if (!missing.contains(chunk.hash) && !store.has_object(chunk.hash)) missing.insert(chunk.hash);
    // The objects are checked before the signature is read or the order compared, so a release
    // with missing chunks fails first on that count.
    if (!missing.empty())
        return fail_msg(fmt::format("{} for {} needs {} chunk {} that {} lacks (removed by gc?)", version, platform,
                                    missing.size(), missing.size() == 1 ? "object" : "objects",
                                    store.dir().string()));

    // The inner optional is empty when no releases/VERSION.json.minisig is kept; it is passed to
    // write_latest unchanged.
    auto signature = store.kept_signature(platform, version);
    if (!signature) return fail(std::move(signature).error());
    if (auto ordered = signed_order(store, platform, version, *signature, force); !ordered) return ordered;
    // The kept bytes unchanged, so a kept signature still matches them.
    return store.write_latest(platform, (*kept)->bytes, *signature);
}

}  // namespace

// Usage errors (no --store, not exactly one operand, a bad version or platform name) all exit
// before the store is opened.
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
        if (id == opt_store) root = value;
        if (id == opt_platform) chosen_platform = value;
    }
    if (root.empty()) return exit_usage(Error::msg("promote needs --store STORE"));
    if (parsed->operands.size() != 1)
        return exit_usage(Error::msg("promote needs one VERSION (see 'kivpatch promote --help')"));
    const std::string& version = parsed->operands[0];
    // The version is checked for form before use, so a malformed operand never reaches the store's
    // lookups.
    if (!is_release_version(version))
        return exit_usage(Error::msg(fmt::format("VERSION must be a semantic version such as 1.4.0, not '{}'", version)));
    if (auto named = check_platform_name(chosen_platform); !named) return exit_usage(named.error());

    auto opened = Store::open(root, StoreUse::shared);
    if (!opened) return exit_failure(opened.error());
    // The previous latest is read before promoting only for the "(was X)" suffix; a failed or
    // empty read just leaves the suffix out.
    auto before = opened->latest(chosen_platform);
    if (auto promoted = promote(*opened, chosen_platform, version,
                                    has_option(*parsed, opt_force) ? Force::yes : Force::no);
        !promoted) return exit_failure(promoted.error());
    // Output goes to stdout only on success, and --quiet suppresses it; errors still reach
    // exit_failure.
    if (!has_option(*parsed, common_quiet)) {
        const std::string was = before && *before ? fmt::format(" (was {})", (*before)->manifest.version) : "";
        std::printf("%s is now the latest release of %s%s\n", version.c_str(), chosen_platform.c_str(), was.c_str());
    }
    return 0;
}

}  // namespace kivpatch::cli
