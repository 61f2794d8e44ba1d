/*
 * Builds the install engine at the shell's data directory joined with "game". If that directory is
 * unknown, it returns the error's chain form.
 */
#include "installer.hpp"

namespace kiv::app {

std::expected<kivpatch::Installer, std::string> installer(const AppHandle& app, const Settings& settings) {
    auto data_dir = app.local_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error().chain_form());
    return kivpatch::Installer(*data_dir / "game", settings.content_url, settings.installer);
}

}  // namespace kiv::app
