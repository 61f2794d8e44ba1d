#include "self_update_command.hpp"

namespace kiv::app {

// Until the self-update facility is in, there is never a newer launcher.
std::expected<void, std::string> self_update_command(const AppHandle&) { return {}; }

}  // namespace kiv::app
