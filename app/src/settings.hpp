#pragma once

// Where the game's commands find their content server. The launcher runs
// with the compiled-in values; tests pass their own loopback server.

#include <optional>
#include <string>

#include "kivpatch/install.hpp"

#include "self_update/updater_config.hpp"

namespace kiv::app {

struct Settings {
    // Scheme and host of the content server, no trailing "/".
    std::string content_url;
    // The platform name the server files releases under.
    std::string platform;
    // HTTPS trust (an extra CA in loopback builds) and retry pacing.
    kivpatch::install::InstallerOptions installer;
};

// The settings compiled into this build. Cannot fail: start-up has
// already refused a content key that does not read (compiled_content_key).
Settings default_settings();

// The compiled-in key that signs game releases, or nothing for a build
// without one. Fails with "reading the content public key" over the
// reader's message.
kivpatch::Result<std::optional<kivpatch::minisign::PublicKey>> compiled_content_key();

// What this build compiles in for self-update. Cannot fail.
self_update::UpdateSettings compiled_update_settings();

}  // namespace kiv::app
