/*
 * Drives one self-update in three steps that share the configuration, the parsed public key and
 * one HTTP agent, all built by create. check finds a newer release, and download_and_verify
 * fetches its archive and checks its signature and signed version. install then unpacks the
 * archive beside the bundle and swaps it in. create must succeed first, since the other methods
 * use the agent it makes.
 */
#include "self_update/updater.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "self_update/bundle_archive.hpp"
#include "self_update/bundle_swap.hpp"
#include "self_update/download.hpp"

namespace kiv::self_update {

namespace fs = std::filesystem;
using kivpatch::fail;
using kivpatch::fail_msg;

kivpatch::Result<Updater> Updater::create(UpdaterConfig config) {
    // Every endpoint must be https, and an empty list fails here rather than later in check.
    if (config.endpoints.empty()) return fail_msg("no update endpoint is configured");
    for (const auto& endpoint : config.endpoints) {
        if (!endpoint.starts_with("https://")) return fail_msg(fmt::format("the update endpoint {} is not https", endpoint));
    }
    if (config.platform_keys.empty()) return fail_msg("no platform key is configured");
    auto current = kivpatch::parse_semver(config.current_version);
    if (!current) return fail_msg(fmt::format("the running version {} is not a semantic version", config.current_version));
    auto key = parse_public_key(config.pubkey);
    if (!key) return fail(std::move(key.error()).context("reading the update public key"));

    Updater updater;
    updater.current_ = std::move(*current);
    updater.key_ = *key;
    kivpatch::http::AgentOptions options;
    options.ca_file = config.ca_file;
    // The user agent is the package name and the running version, for example "pkg/1.2.3".
    options.user_agent = fmt::format("{}/{}", config.package_name, config.current_version);
    updater.agent_ = std::make_unique<kivpatch::http::Agent>(std::move(options));
    updater.config_ = std::move(config);
    return updater;
}

kivpatch::Result<std::optional<Update>> Updater::check() const {
    return self_update::check(*agent_, config_, current_);
}

kivpatch::Result<VerifiedArchive> Updater::download_and_verify(const Update& update) const {
    const auto context = fmt::format("verifying the launcher release {}", update.release.version);
    // Read before the download so that a signature we could never accept
    // costs no transfer.
    auto signature = parse_signature(update.archive.signature);
    if (!signature) return fail(std::move(signature.error()).context(context));
    auto archive = download(*agent_, update.archive.url);
    if (!archive) return fail(archive.error());
    if (auto verified = kivpatch::minisign::verify(key_, *signature, *archive, "the archive"); !verified) {
        return fail(std::move(verified.error()).context(context));
    }
    // Without a signed version any archive ever signed could be served as
    // a newer release, and installed again on every start.
    auto version = signed_version(*signature);
    if (!version) return fail(kivpatch::Error::msg("the archive's signature names no version").context(context));
    // Both sides have their leading "v" characters removed, so a comment naming "v2.0.0" matches
    // release version "2.0.0".
    if (*version != update.release.version) {
        return fail(kivpatch::Error::msg(fmt::format("the archive is signed as version {}", *version)).context(context));
    }
    // The signed version travels with the bytes so that install can compare it with the bundle's
    // VERSION file.
    return VerifiedArchive{std::move(*archive), std::string(*version)};
}

kivpatch::Status Updater::install(const VerifiedArchive& archive) const {
    const fs::path& bundle = config_.bundle;
    // A sibling of the bundle, so the swap is a rename on one file system.
    std::string pattern = (bundle.parent_path() / fmt::format(".{}.update-XXXXXX", bundle.filename().string())).string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name of the
    // directory it created.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(kivpatch::Error::last_system().context(
            fmt::format("installing the launcher release: creating a directory beside {}", bundle.string())));
    }
    const fs::path staging = pattern;
    // This guard removes the staging directory on every return. After a successful swap the fresh
    // bundle has already been renamed out of it, so only the emptied staging directory is removed.
    struct RemoveStaging {
        const fs::path& path;
        ~RemoveStaging() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove_staging{staging};

    // The archive's top-level directory must be named after the package.
    auto fresh = extract_bundle(archive.bytes, staging, config_.package_name);
    if (!fresh) return fail(std::move(fresh.error()).context("unpacking the launcher release"));
    if (auto same = check_bundle_version(*fresh, archive.version); !same) {
        return fail(std::move(same.error()).context("unpacking the launcher release"));
    }
    if (auto swapped = replace_bundle(bundle, *fresh); !swapped) {
        return fail(std::move(swapped.error()).context("installing the launcher release"));
    }
    return {};
}

}  // namespace kiv::self_update
