#pragma once

// A private D-Bus session bus, as a desktop session gives its programs:
// launchers on it find each other by their application identifier, and
// none of them meets a launcher of the developer's own session.

#include <memory>
#include <string>

#include "kivtest/child_process.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {

class SessionBus {
public:
    // Starts dbus-daemon with the session configuration. Throws when it
    // does not come up.
    SessionBus();
    // "DBUS_SESSION_BUS_ADDRESS=..."
    std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

private:
    TempDir dir_{"kiv-bus"};
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

}  // namespace kiv::testing
