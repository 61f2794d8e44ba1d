#pragma once

// How the web view draws: composited on a GPU, or painted in software
// when there is none (virtual machines, remote desktops, some drivers).

#include <webkit2/webkit2.h>

namespace kiv::shell {

enum class Renderer { gpu, software };

// A DRM render node means a GPU that WebKit can composite on.
Renderer detect_renderer();

// Page repaints per second of an endlessly repeating animation when
// painting in software.
inline constexpr int software_animation_rate = 3;

// Sets the view's acceleration policy for `renderer` and, in software,
// adds the script that samples the page's endless animations at
// software_animation_rate instead of at every display frame.
void apply_rendering(Renderer renderer, WebKitSettings* settings, WebKitUserContentManager* content);

}  // namespace kiv::shell
