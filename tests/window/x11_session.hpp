#pragma once

// A private X server and the X11 tools the window tests look and click with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivtest/child_process.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {

// Xvfb on the first free display number, with one 1280 × 800 screen.
// Throws when it does not come up.
class Xvfb {
public:
    static constexpr int screen_width = 1280;
    static constexpr int screen_height = 800;

    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":N"
    const std::string& display() const { return display_; }
    // "DISPLAY=:N" and what keeps GTK on it.
    std::vector<std::string> env() const;

private:
    // One server, ready once a first client of ours was answered.
    bool start();

    TempDir dir_{"kiv-xvfb"};
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// RGB pixels, row by row.
struct Image {
    int width = 0, height = 0;
    std::string rgb;
    std::uint32_t at(int x, int y) const;  // 0xRRGGBB
};

// The visible top-level window titled exactly `title`, once it shows.
std::optional<std::string> wait_for_window(const Xvfb& x, const std::string& title, int timeout_ms);
// Every visible top-level window titled exactly `title`, as it is now.
std::vector<std::string> visible_windows(const Xvfb& x, const std::string& title);
// The root's children, the top-most first (ids as numbers: xdotool writes
// them in decimal, xwininfo in hexadecimal).
std::vector<unsigned long> stacking_order(const Xvfb& x);
Geometry window_geometry(const Xvfb& x, const std::string& window);
// xprop's text of the window's WM_NORMAL_HINTS.
std::string size_hints(const Xvfb& x, const std::string& window);
Image capture(const Xvfb& x, const std::string& window);
void save_screenshot(const Xvfb& x, const std::filesystem::path& png);
// A left click at (x, y) inside the window.
void click(const Xvfb& x, const std::string& window, int at_x, int at_y);

}  // namespace kiv::testing
