/*
 * Runs the play command: it requires an install record, starts the game from the record's launch
 * path, then asks the shell to exit.
 */
#include "commands/play.hpp"

#include "installer.hpp"
#include "kivpatch/error.hpp"
#include "platform.hpp"

namespace kiv::app {

std::expected<void, std::string> play(const AppHandle& app, const Settings& settings) {
    auto engine = installer(app, settings);
    if (!engine) return std::unexpected(std::move(engine.error()));

    auto record = engine->installed();
    if (!record) return std::unexpected(std::string("The game isn't installed yet."));

    auto started = platform::start_game(engine->launch_path(*record));
    if (!started) return std::unexpected("Couldn't start the game: " + started.error().chain_form());

    // The exit is requested only after the game started, so any failure leaves the launcher open.
    app.exit(0);
    return {};
}

}  // namespace kiv::app
