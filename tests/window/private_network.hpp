#pragma once

namespace kiv::testing {

// Moves this process, and every child it starts from now on, into a
// network namespace of its own with only loopback up: a port compiled
// into a test build is then free whatever else runs on the machine.
// Returns false when the system does not allow it; the host's loopback
// stays in use then.
bool enter_private_network();

}  // namespace kiv::testing
