#pragma once

// Where the game's commands find their content server. The launcher runs
// with the compiled-in values; tests pass their own loopback server.

#include <string>

#include "kivpatch/install.hpp"

namespace kiv::app {

struct Settings {
    // Scheme and host of the content server, no trailing "/".
    std::string content_url;
    // The platform name the server files releases under.
    std::string platform;
    // HTTPS trust (an extra CA in loopback builds) and retry pacing.
    kivpatch::install::InstallerOptions installer;
};

// The settings compiled into this build. Cannot fail.
Settings default_settings();

}  // namespace kiv::app
