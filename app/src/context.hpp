#pragma once

// The application context: everything fixed before the window opens,
// built once at start-up and handed to the window shell.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "assets/assets.hpp"
#include "kivpatch/error.hpp"

namespace kiv::app {

struct Rgba {
    std::uint8_t r, g, b, a;
};

struct WindowConfig {
    std::string label;
    std::string title;
    int width;   // inner size, logical pixels
    int height;
    bool centred;
    bool resizable;
    bool maximizable;
    Rgba background;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    WindowConfig window;
    // The page's origin ("kiv://app") and the policy its HTML is served with.
    std::string scheme;
    std::string host;
    std::string security_policy;
    std::span<const assets::Asset> assets;
    std::span<const unsigned char> icon_rgba;  // icon_size × icon_size × 4 bytes
    int icon_size;
    // The executable as it was at start: a launcher update replaces the
    // bundle under it, and restart starts what is there then.
    kivpatch::Result<std::filesystem::path> running_executable;
};

}  // namespace kiv::app
