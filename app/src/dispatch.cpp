#include "dispatch.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "commands/check.hpp"
#include "commands/play.hpp"
#include "commands/self_update.hpp"
#include "commands/update.hpp"
#include "invoke.hpp"
#include "kivpatch/json.hpp"
#include "records.hpp"

namespace kiv::app {
namespace {

// Runs `body` on the pool for blocking work and answers `responder` with
// its value as JSON, its error text, or the text of a join error.
// A job that ended abnormally is logged here; the bodies log their own
// failures with the whole chain.
template <class Body, class ToJson>
void answer_blocking(Runtime& runtime, const LauncherLog& log, std::string_view command, CommandGate::Pass& pass,
                     Responder& responder, Body body, ToJson to_json_value) {
    auto result = runtime.run_blocking(std::move(body));
    pass.release();
    if (!result) {
        log.write(command, result.error().text);
        responder.reject(result.error().text);
    } else if (!*result) {
        responder.reject(result->error());
    } else {
        responder.resolve(to_json_value(**result));
    }
}

}  // namespace

bool handle_invoke(const AppHandle& app, Backend& backend, Invoke& invoke) {
    return handle_invoke(app, backend, invoke, default_settings());
}

bool handle_invoke(const AppHandle& app, Backend& backend, Invoke& invoke, const Settings& settings) {
    // Exact bytes: no case folding, no trimming.
    const std::string& name = invoke.command;
    const bool game_command = name == "play" || name == "check" || name == "update";
    if (!game_command && name != "self_update") return false;

    // Taken here, on the dispatching thread, so a second command is
    // refused before it starts rather than queued behind the first.
    auto pass = game_command ? backend.gate.try_enter() : std::nullopt;
    if (game_command && !pass) {
        invoke.responder.reject(busy_text);
        return true;
    }
    Runtime& runtime = backend.runtime;
    const LauncherLog& log = backend.log;

    if (name == "play") {
        // On the shell's own thread: the exit request must queue behind it.
        auto played = play(app, settings);
        pass->release();
        if (played) {
            invoke.responder.resolve("null");
        } else {
            log.write("play failed", played.error());
            invoke.responder.reject(played.error());
        }
        return true;
    }

    if (name == "check") {
        runtime.spawn([app, &runtime, &log, settings, pass = std::move(*pass), call = std::move(invoke)]() mutable {
            answer_blocking(
                runtime, log, "check failed", pass, call.responder,
                [app, settings, &log] { return check(app, settings, log); },
                [](const Check& result) { return to_json(result); });
        });
        return true;
    }

    if (name == "update") {
        runtime.spawn([app, &runtime, &log, settings, pass = std::move(*pass), call = std::move(invoke)]() mutable {
            auto repair = arg_bool(call.command, call.args, "repair");
            if (!repair) {
                pass.release();
                call.responder.reject(repair.error());
                return;
            }
            answer_blocking(
                runtime, log, "update failed", pass, call.responder,
                [app, settings, repair = *repair, &log] { return update(app, settings, repair, log); },
                [](const std::string& version) { return kivpatch::json_quote(version); });
        });
        return true;
    }

    // self_update: not a game command, and the page runs it before any.
    runtime.spawn([app, &log, call = std::move(invoke)]() mutable {
        if (auto updated = self_update(app, kiv::self_update::updater_config(compiled_update_settings()), log)) {
            call.responder.resolve("null");
        } else {
            log.write("self_update failed", updated.error());
            call.responder.reject(updated.error());
        }
    });
    return true;
}

}  // namespace kiv::app
