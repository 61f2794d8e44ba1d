/*
 * Runs a private Xvfb server and drives X11 command-line tools (xdotool, xwininfo, xprop, xdpyinfo
 * and ImageMagick's import) against it, parsing their text output into window ids, geometry and
 * pixels. The Xvfb constructor calls start up to three times; each call waits for the server to
 * write its display number, then has one client of ours answered. env() supplies the variables
 * every tool call runs with. The helper tool turns a nonzero exit into an exception carrying
 * stderr, and field pulls one integer out of that output.
 */
#include "x11_session.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kivtest/files.hpp"

namespace kiv::testing {
namespace {

// argv is moved into run, so the program name is copied first for the error message.
std::string tool(const Xvfb& x, std::vector<std::string> argv) {
    auto program = argv.front();
    auto result = run(std::move(argv), x.env());
    if (result.exit_code != 0) throw std::runtime_error(fmt::format("{} failed: {}", program, result.err));
    return result.out;
}

// Each pattern needs exactly one capture group holding an integer; a pattern that does not match
// throws instead of returning a default.
int field(const std::string& text, const char* pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) throw std::runtime_error(fmt::format("no {} in {}", pattern, text));
    return std::stoi(m[1].str());
}

}  // namespace

bool Xvfb::start() {
    // -displayfd: the server picks a free display and writes its number.
    std::filesystem::remove(dir_ / "display");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                 fmt::format("{}x{}x24", screen_width, screen_height), "-nolisten", "tcp"},
        SpawnOptions{.stdout_path = dir_ / "display", .stderr_path = dir_ / "xvfb.log", .env = {}, .cwd = {}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = read_file(dir_ / "display");
        // Only a full line counts: a partial read such as "9" keeps waiting, while "99\n" gives
        // ":99".
        if (text.ends_with('\n')) {
            display_ = ":" + text.substr(0, text.size() - 1);
            // The server compiles its keymap for the first client, and a
            // failed compile ends it there: a client of our own goes first,
            // so the launcher never meets a display that is gone.
            return run({"xdpyinfo"}, env()).exit_code == 0;
        }
        // If the server has already exited, polling stops now rather than running out the 30
        // seconds.
        if (!process_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Xvfb::Xvfb() {
    std::string logs;
    // Each failed attempt prints its log and adds it to the message that is thrown after the third
    // try.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (start()) return;
        const std::string log = read_file(dir_ / "xvfb.log");
        std::cerr << "Xvfb " << display_ << " did not take its first client (attempt " << attempt << "):\n" << log;
        logs += log;
        process_.reset();
    }
    throw std::runtime_error("Xvfb did not start: " + logs);
}

// Asked to end, the server removes its lock and socket; killed, it would
// leave both behind for the next server that picks the same display.
Xvfb::~Xvfb() {
    // There is nothing to stop if no process was created or it has already exited.
    if (!process_ || !process_->running()) return;
    process_->signal(SIGTERM);
    (void)process_->wait(std::chrono::seconds(5));
}

std::vector<std::string> Xvfb::env() const {
    // An empty WAYLAND_DISPLAY together with GDK_BACKEND=x11 sends GTK clients to this X display.
    return {"DISPLAY=" + display_, "GDK_BACKEND=x11", "WAYLAND_DISPLAY=", "NO_AT_BRIDGE=1"};
}

std::uint32_t Image::at(int x, int y) const {
    // Three bytes per pixel, rows of width pixels: with width 10, pixel (2, 1) starts at byte
    // (1*10+2)*3 = 36.
    auto i = (static_cast<std::size_t>(y) * width + x) * 3;
    // The cast through unsigned char keeps bytes above 0x7F from sign-extending when char is
    // signed.
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i + k])); };
    return b(0) << 16 | b(1) << 8 | b(2);
}

std::optional<std::string> wait_for_window(const Xvfb& x, const std::string& title, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // The title goes in as a regular expression between ^ and $, so it must match the whole
        // window name.
        auto result = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, x.env());
        // Only the first id is returned, cut at its newline.
        if (result.exit_code == 0 && !result.out.empty()) return result.out.substr(0, result.out.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// The exit code is not checked here, unlike in tool, so finding no match yields an empty vector.
std::vector<std::string> visible_windows(const Xvfb& x, const std::string& title) {
    // xdotool exits 1 when it finds nothing.
    auto result = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, x.env());
    std::vector<std::string> ids;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
    }
    return ids;
}

std::vector<unsigned long> stacking_order(const Xvfb& x) {
    auto text = tool(x, {"xwininfo", "-root", "-children"});
    std::vector<unsigned long> ids;
    // Only indented lines that start with a hex id and a space count as children; all other lines
    // are skipped.
    std::regex child(R"(^\s+(0x[0-9a-f]+) )");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, child)) ids.push_back(std::stoul(m[1].str(), nullptr, 16));
    }
    return ids;
}

Geometry window_geometry(const Xvfb& x, const std::string& window) {
    auto text = tool(x, {"xwininfo", "-id", window});
    // Absolute positions may be negative, which is why only X and Y accept a minus sign.
    return {field(text, R"(Absolute upper-left X:\s+(-?\d+))"), field(text, R"(Absolute upper-left Y:\s+(-?\d+))"),
            field(text, R"(Width:\s+(\d+))"), field(text, R"(Height:\s+(\d+))")};
}

std::string size_hints(const Xvfb& x, const std::string& window) {
    return tool(x, {"xprop", "-id", window, "WM_NORMAL_HINTS"});
}

Image capture(const Xvfb& x, const std::string& window) {
    TempDir dir("kiv-capture");
    auto file = dir / "window.rgb";
    // The rgb: prefix makes import write raw 8-bit RGB samples with no header.
    tool(x, {"import", "-window", window, "-depth", "8", "rgb:" + file.string()});
    auto g = window_geometry(x, window);
    Image image{g.width, g.height, read_file(file)};
    // For example, a 100×50 window must give exactly 15000 bytes.
    if (image.rgb.size() != static_cast<std::size_t>(g.width) * g.height * 3) {
        throw std::runtime_error("the capture does not match the window's size");
    }
    return image;
}

void save_screenshot(const Xvfb& x, const std::filesystem::path& png) {
    // The parent directories are created so that import can write into a new folder.
    std::filesystem::create_directories(png.parent_path());
    tool(x, {"import", "-window", "root", png.string()});
}

void click(const Xvfb& x, const std::string& window, int at_x, int at_y) {
    // The coordinates are relative to the window, and button 1 is clicked at them.
    tool(x, {"xdotool", "mousemove", "--window", window, std::to_string(at_x), std::to_string(at_y), "click", "1"});
}

}  // namespace kiv::testing
