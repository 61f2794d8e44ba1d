#pragma once

// The self-update facility: built from a configuration, it checks for a
// newer signed launcher release, downloads and verifies it, and installs
// it over the running bundle.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"
#include "kivpatch/http.hpp"
#include "self_update/check.hpp"
#include "self_update/signed_version.hpp"
#include "kivpatch/semver.hpp"
#include "self_update/updater_config.hpp"

namespace kiv::self_update {

// An archive whose signature held, and the version that signature names.
struct VerifiedArchive {
    std::string bytes;
    std::string version;
};

class Updater {
public:
    // Fails when the configuration is unusable: no endpoint, an endpoint
    // that is not https, no platform key, a running version that is not a
    // semantic version, or a public key that cannot be read.
    static kivpatch::Result<Updater> create(UpdaterConfig config);

    // A newer release for this platform, or nothing. Fails as `check` in
    // check.hpp does.
    kivpatch::Result<std::optional<Update>> check() const;

    // The update's archive, downloaded and checked against its signature
    // and the version the signature names. Fails with the download's text
    // ("Download request failed with status: N", or the client's) or under
    // "verifying the launcher release V" when the signature cannot be read,
    // was made by another key, does not match, names no version or names
    // another one.
    kivpatch::Result<VerifiedArchive> download_and_verify(const Update& update) const;

    // Unpacks a verified archive into a new directory beside the bundle,
    // checks that the bundle's VERSION file names the signed version, and
    // swaps it in. Fails under "unpacking the launcher release" or
    // "installing the launcher release"; the old bundle then stays as it was.
    kivpatch::Status install(const VerifiedArchive& archive) const;

private:
    Updater() = default;

    UpdaterConfig config_;
    PublicKey key_;
    kivpatch::SemVer current_;
    std::unique_ptr<kivpatch::http::Agent> agent_;
};

}  // namespace kiv::self_update
