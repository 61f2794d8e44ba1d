#pragma once

// Where the game's commands find their content server. The launcher runs
// with the compiled-in values; tests pass their own loopback server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivpatch/install.hpp"

#include "self_update/updater_config.hpp"

namespace kiv::app {

struct Settings {
    // Scheme and host of the content server, no trailing "/"; its mirrors
    // are in `installer.mirrors`.
    std::string content_url;
    // The platform name the server files releases under.
    std::string platform;
    // HTTPS trust (an extra CA in loopback builds) and retry pacing.
    kivpatch::install::InstallerOptions installer;
};

// The settings compiled into this build, with the cap of KIV_LIMIT_RATE.
// Cannot fail: start-up has already refused a content key that does not
// read (compiled_content_key) and a cap that does not (limit_rate).
Settings default_settings();

// The addresses of a KIV_CONTENT_URL setting, which are separated by
// spaces: the content server first, then its mirrors.
std::vector<std::string> content_urls(std::string_view text);

// The download cap the player set in KIV_LIMIT_RATE (curl's --limit-rate
// form: bytes per second, K, M, G in powers of 1024); 0 when unset.
// Fails with "KIV_LIMIT_RATE: '{text}' is not a transfer rate: …".
kivpatch::Result<std::uint64_t> limit_rate();

// The compiled-in key that signs game releases, or nothing for a build
// without one. Fails with "reading the content public key" over the
// reader's message.
kivpatch::Result<std::optional<kivpatch::minisign::PublicKey>> compiled_content_key();

// What this build compiles in for self-update. Cannot fail.
self_update::UpdateSettings compiled_update_settings();

}  // namespace kiv::app
