#include "commands/self_update.hpp"

#include <cstdio>

#include "records.hpp"
#include "self_update/updater.hpp"

namespace kiv::app {

std::expected<void, std::string> self_update(const AppHandle& app,
                                             const kivpatch::Result<kiv::self_update::UpdaterConfig>& config,
                                             const LauncherLog& log) {
    // Until a newer release is found every failure is quiet: the game
    // check must go on whatever the update server does. A launcher that
    // found no bundle of its own to replace says so once, for whoever
    // installed it there.
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().chain_form().c_str());
        log.write("self_update", config.error().chain_form());
        return {};
    }
    auto updater = kiv::self_update::Updater::create(*config);
    if (!updater) {
        log.write("self_update", updater.error().chain_form());
        return {};
    }
    auto update = updater->check();
    if (!update) {
        log.write("self_update: no check", update.error().chain_form());
        return {};
    }
    if (!*update) return {};

    send_progress(app, Step{"launcher", 0, 0});
    auto archive = updater->download_and_verify(**update);
    if (!archive) return std::unexpected(archive.error().chain_form());
    if (auto installed = updater->install(*archive); !installed) return std::unexpected(installed.error().chain_form());
    if (auto restarted = app.restart(); !restarted) return std::unexpected(restarted.error().chain_form());
    return {};
}

}  // namespace kiv::app
