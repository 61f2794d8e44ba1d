#include "linux/webkit_rendering.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace kiv::shell {
namespace {

// Without a GPU every display frame of a running animation costs a
// repaint of the area the animated elements span (for the embers: the
// whole window), and a running CSS animation asks for every frame even
// when its values do not change. Paused animations whose time a timer
// advances a few times a second show the same key frames at the same
// moments, with one repaint per tick. Only endless animations are
// sampled; transitions and finite animations stay smooth. The script
// runs in a world of its own, so the page's scripts never see it.
// Prefixed with the declaration of `period` (milliseconds between ticks).
constexpr std::string_view sampler_script = R"js(
(() => {
  const start = () => {
    const loops = document.getAnimations().filter((a) => a.effect && a.effect.getTiming().iterations === Infinity);
    if (loops.length === 0) return;
    const base = loops.map((a) => a.currentTime);
    loops.forEach((a) => a.pause());
    const t0 = performance.now();
    setInterval(() => {
      const elapsed = performance.now() - t0;
      loops.forEach((a, i) => { a.currentTime = base[i] + elapsed; });
    }, period);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
})();
)js";

}  // namespace

Renderer detect_renderer() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) return Renderer::gpu;
    }
    return Renderer::software;
}

void apply_rendering(Renderer renderer, WebKitSettings* settings, WebKitUserContentManager* content) {
    if (renderer == Renderer::gpu) return;
    // Compositing in software GL costs the web process more than painting
    // without it, at any animation rate.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto source = fmt::format("const period = {};{}", 1000 / software_animation_rate, sampler_script);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, "kiv-rendering", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace kiv::shell
