// The launcher's entry point: the invoke handler of the four commands, the
// compiled-in application context, and the window shell's event loop.

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "assets/assets.hpp"
#include "config.hpp"
#include "context.hpp"
#include "dispatch.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace {

using kiv::app::AppContext;

// The context is large; its thread gets a stack to match.
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
constexpr int startup_failure_status = 101;
constexpr int icon_size = 32;

// The page's entry; the build embeds every file of ui/files.cmake or fails.
constexpr std::string_view page_entry = "/index.html";

// Checked before the context is made: a build that lost a file of the
// page must not open an empty window.
kivpatch::Status check_embedded(std::span<const kiv::assets::Asset> assets, std::span<const unsigned char> icon) {
    bool present = false;
    for (const auto& asset : assets) present = present || asset.path == page_entry;
    if (!present) return kivpatch::fail_msg(fmt::format("the embedded file {} is missing", page_entry));
    for (const auto& asset : assets) {
        if (asset.path == "/index.html" && asset.script_hashes.empty()) {
            return kivpatch::fail_msg("the page's script has no hash source");
        }
    }
    if (icon.size() != std::size_t{icon_size} * icon_size * 4) {
        return kivpatch::fail_msg(
            fmt::format("the window icon has {} bytes, not {}", icon.size(), icon_size * icon_size * 4));
    }
    return {};
}

kivpatch::Result<AppContext> build_context(kivpatch::Result<std::filesystem::path> running_executable) {
    auto assets = kiv::assets::embedded_assets();
    auto icon = kiv::assets::window_icon_rgba();
    if (auto checked = check_embedded(assets, icon); !checked) return kivpatch::fail(checked.error());
    // A build meant to check the game's signatures must never quietly stop.
    if (auto key = kiv::app::compiled_content_key(); !key) return kivpatch::fail(key.error());
    // Nor quietly download at full speed when the player asked for a cap.
    if (auto rate = kiv::app::limit_rate(); !rate) return kivpatch::fail(rate.error());
    // Filled in place: GCC 12 takes the strings of a moved-from context
    // for uninitialised (-Wmaybe-uninitialized) when it inlines their
    // destructors.
    kivpatch::Result<AppContext> built(std::in_place);
    AppContext& context = *built;
    context.product_name = kiv::config::product_name;
    context.version = kiv::config::version;
    context.identifier = kiv::config::identifier;
    context.package_name = kiv::config::package_name;
    context.window = {
        .label = "main",
        .title = std::string(kiv::config::product_name),
        .width = 960,
        .height = 560,
        .centred = true,
        .resizable = false,
        .maximizable = false,
        .background = {6, 5, 11, 255},
    };
    context.scheme = "kiv";
    context.host = "app";
    context.security_policy = "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'";
    context.assets = assets;
    context.icon_rgba = icon;
    context.icon_size = icon_size;
    context.running_executable = std::move(running_executable);
    return built;
}

struct ContextJob {
    kivpatch::Result<std::filesystem::path> running_executable;
    std::optional<kivpatch::Result<AppContext>> result;
};

void* build_on_thread(void* data) {
    auto& job = *static_cast<ContextJob*>(data);
    try {
        job.result = build_context(std::move(job.running_executable));
    } catch (const std::exception& e) {
        job.result = kivpatch::fail_msg(e.what());
    } catch (...) {
        job.result = kivpatch::fail_msg("unknown failure");
    }
    return nullptr;
}

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(startup_failure_status);
}

}  // namespace

int main() {
    // Recorded first: restart starts whatever is at this path then.
    ContextJob job{kiv::platform::running_executable(), std::nullopt};

    // Without a home directory there is no log; the launcher still runs.
    auto log_file = kiv::platform::log_file(kiv::config::identifier);
    kiv::app::Backend backend(log_file ? std::optional(std::move(*log_file)) : std::nullopt);
    kiv::shell::InvokeHandler handler = [&backend](const kiv::app::AppHandle& app, kiv::app::Invoke& invoke) {
        return kiv::app::handle_invoke(app, backend, invoke);
    };

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &build_on_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        stop(fmt::format("unable to create thread with 8MiB stack: {}", kivpatch::Error::system(rc).chain_form()));
    }
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::string reason = job.result ? job.result->error().chain_form() : "no result";
        stop(fmt::format("error: the application context failed during creation: {}", reason));
    }
    const AppContext context = std::move(**job.result);

    auto code = kiv::shell::run(context, std::move(handler));
    if (!code) stop(fmt::format("the launcher window could not open: {}", code.error().chain_form()));

    // Commands still running in the background end with the process; the
    // window is gone and nobody waits for their answers.
    std::fflush(nullptr);
    std::_Exit(*code);
}
