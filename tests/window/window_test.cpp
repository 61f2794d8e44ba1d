// The real launcher in a real window: a test build whose content server is
// compiled in as https://127.0.0.1:KIV_TEST_PORT, run under Xvfb against
// nginx, looked at with xwininfo/xprop/import and clicked with xdotool.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivtest/child_process.hpp"
#include "kivtest/files.hpp"
#include "kivtest/marker_game.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/signing.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_ca.hpp"
#include "kivtest/test_store.hpp"
#include "private_network.hpp"
#include "session_bus.hpp"
#include "x11_session.hpp"

namespace kiv::testing {
namespace {

// The launchers under test have their server's port compiled in, so the
// store is served on that fixed port, without a rate limit.
NginxServer serve_on_port(const std::filesystem::path& root, int port, std::uint64_t limit_rate = 0) {
    return NginxServer({.root = root,
                        .limit_rate = limit_rate,
                        .limit_rate_after = 0,
                        .extra_server_config = fmt::format("    listen 127.0.0.1:{} ssl;\n", port)});
}


namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int window_width = 960;
constexpr int window_height = 560;

// The main button's centre in window coordinates, where the page's layout
// puts it, and the box around it (clear of the heading and the divider).
constexpr int button_x = 480;
constexpr int button_y = 346;
constexpr Geometry button_box{300, 300, 360, 90};

bool near(std::uint32_t rgb, std::uint32_t want, int tolerance) {
    for (int shift : {16, 8, 0}) {
        int a = static_cast<int>((rgb >> shift) & 0xff), b = static_cast<int>((want >> shift) & 0xff);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

// An enabled main button has a 2 px border of #d8a943 (about 1,500 pixels
// around a 320 × 68 box); a disabled one has a dull brown border and no
// glow. Stray embers of a similar orange are a few pixels each.
bool main_button_enabled(const Image& image) {
    int gold = 0;
    for (int y = button_box.y; y < button_box.y + button_box.height; ++y) {
        for (int x = button_box.x; x < button_box.x + button_box.width; ++x) gold += near(image.at(x, y), 0xd8a943, 24);
    }
    return gold > 400;
}

// Pixels of the button box that differ between two captures.
int changed_in_button_box(const Image& a, const Image& b) {
    int changed = 0;
    for (int y = button_box.y; y < button_box.y + button_box.height; ++y) {
        for (int x = button_box.x; x < button_box.x + button_box.width; ++x) changed += a.at(x, y) != b.at(x, y);
    }
    return changed;
}

// An ember drifting through the box changes a few dozen pixels; a new
// label or the glow fading in changes hundreds.
constexpr int settled_pixels = 64;

template <class Pred>
bool poll(std::chrono::milliseconds timeout, Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}


// The capture once the main button is enabled and its box has stopped
// changing between two captures (the page paints a new label and the glow
// a frame or two after it enables the button); nothing at the deadline.
std::optional<Image> settled_button(const Xvfb& x, const std::string& window, std::chrono::milliseconds timeout) {
    std::optional<Image> last;
    bool settled = poll(timeout, [&] {
        auto now = capture(x, window);
        bool ready = main_button_enabled(now) && last && main_button_enabled(*last) &&
                     changed_in_button_box(*last, now) < settled_pixels;
        last = std::move(now);
        return ready;
    });
    if (!settled) return std::nullopt;
    return last;
}

// The game: a launch script that records how it was started.
Release demo_release(const MarkerGame& game) {
    Release release;
    release.version = "1.0.0";
    release.platform = "linux";
    release.launch = "bin/game";
    release.files = {
        {.path = "bin/game", .content = game.script(), .exec = true, .chunk_sizes = {}},
        {.path = "data/world.pak", .content = pattern_bytes(3 * 1024 * 1024, 7), .exec = false, .chunk_sizes = {}},
    };
    return release;
}

enum class Bus { session, none };

// A launcher run's surroundings: its own home and data directories, its
// own session bus (or none), and the test CA where the test build looks
// for it.
struct Scene {
    TempDir dir{"kiv-window"};
    fs::path data = dir / "data";
    std::optional<SessionBus> bus;

    explicit Scene(Bus kind = Bus::session) {
        fs::create_directories(dir / "home");
        fs::create_directories(data);
        fs::copy_file(test_ca().ca_file, dir / KIV_TEST_CA_NAME);
        if (kind == Bus::session) bus.emplace();
    }

    fs::path install_dir() const { return data / KIV_TEST_IDENTIFIER / "game"; }

    // `name` names the run's output files.
    std::unique_ptr<ChildProcess> launch(const Xvfb& x, const char* launcher = KIV_TEST_LAUNCHER,
                                         const std::string& name = "launcher") const {
        auto env = x.env();
        env.push_back("HOME=" + (dir / "home").string());
        env.push_back("XDG_DATA_HOME=" + data.string());
        env.push_back("XDG_CACHE_HOME=" + (dir / "home" / ".cache").string());
        env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
        // Without a bus: an address where nothing listens.
        env.push_back(bus ? bus->env() : "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
        // What a desktop hands a program it starts: the toolkit consumes
        // the start-up token; the theme is the player's own.
        env.push_back("DESKTOP_STARTUP_ID=kiv-window-test_TIME0");
        env.push_back("GTK_THEME=Adwaita");
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{launcher},
            SpawnOptions{.stdout_path = dir / (name + ".out"), .stderr_path = dir / (name + ".err"), .env = env,
                         .cwd = dir.path()});
    }

    std::string launcher_output(const std::string& name = "launcher") const {
        return read_file(dir / (name + ".out")) + read_file(dir / (name + ".err"));
    }
};

TEST(LauncherWindow, InstallsTheGameAndPlaysIt) {
    if (!enter_private_network()) {
        std::cout << "note: no private network namespace; using the host's port " << KIV_TEST_PORT << "\n";
    }
    TempDir store("kiv-window-store");
    MarkerGame game(store / "marker");
    publish(store.path(), demo_release(game));
    NginxServer server = serve_on_port(store.path(), KIV_TEST_PORT);

    Xvfb x;
    Scene scene;
    auto launcher = scene.launch(x);

    auto window = wait_for_window(x, "Kiv Wardens", 60'000);
    ASSERT_TRUE(window) << "the window never showed\n" << scene.launcher_output();

    auto g = window_geometry(x, *window);
    EXPECT_EQ(g.width, window_width);
    EXPECT_EQ(g.height, window_height);
    EXPECT_EQ(g.x, (Xvfb::screen_width - window_width) / 2) << "not centred";
    EXPECT_EQ(g.y, (Xvfb::screen_height - window_height) / 2) << "not centred";
    auto hints = size_hints(x, *window);
    EXPECT_NE(hints.find("minimum size: 960 by 560"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 960 by 560"), std::string::npos) << hints;
    // Motif functions: move, minimize and close; neither resize nor maximize.
    auto motif = run({"xprop", "-id", *window, "_MOTIF_WM_HINTS"}, x.env()).out;
    EXPECT_NE(motif.find("= 0x1, 0x2c,"), std::string::npos) << motif;

    auto record = scene.install_dir() / ".kiv" / "installed.json";
    ASSERT_TRUE(poll(120s, [&] { return fs::exists(record); }))
        << "the game was not installed\n" << scene.launcher_output() << server.error_log();
    EXPECT_EQ(read_file(scene.install_dir() / "data" / "world.pak"), pattern_bytes(3 * 1024 * 1024, 7));

    ASSERT_TRUE(settled_button(x, *window, 30s)) << "the screen did not offer Play\n" << scene.launcher_output();
    auto shot = fs::path(KIV_TEST_ARTIFACTS) / "launcher-ready.png";
    save_screenshot(x, shot);
    std::cout << "screenshot: " << shot.string() << "\n";
    RecordProperty("screenshot", shot.string());

    click(x, *window, button_x, button_y);
    auto status = launcher->wait(30s);
    ASSERT_TRUE(status) << "the launcher did not end after Play\n" << scene.launcher_output();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // The game script itself ran, from its own folder, in a session of its
    // own, and it is still running now that the launcher has ended.
    ASSERT_TRUE(game.wait_started()) << "the game never started\n" << scene.launcher_output();
    auto seen = game.started();
    EXPECT_EQ(seen["argc"], "0");
    EXPECT_EQ(seen["cwd"], fs::canonical(scene.install_dir() / "bin").string());
    EXPECT_EQ(seen["sid"], seen["pid"]);
    EXPECT_EQ(seen["stdin"], "/dev/null");
    EXPECT_TRUE(game.running()) << "the game ended with the launcher";
    // The launcher's environment, less the launcher's own start-up token.
    auto env = game.environment();
    EXPECT_EQ(env["HOME"], (scene.dir / "home").string());
    EXPECT_EQ(env["GTK_THEME"], "Adwaita");
    EXPECT_EQ(env.count("DESKTOP_STARTUP_ID"), 0u);
    EXPECT_TRUE(game.finish());
}

// Boxes of the patches where two captures differ by more than rounding.
std::vector<Geometry> differing_patches(const Image& a, const Image& b) {
    const int w = a.width, h = a.height;
    std::vector<char> differs(static_cast<std::size_t>(w) * h), seen(differs.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) differs[y * w + x] = !near(a.at(x, y), b.at(x, y), 10);
    }
    std::vector<Geometry> patches;
    for (int start = 0; start < w * h; ++start) {
        if (!differs[start] || seen[start]) continue;
        seen[start] = 1;
        std::vector<int> stack{start};
        int x0 = w, y0 = h, x1 = -1, y1 = -1;
        while (!stack.empty()) {
            int i = stack.back();
            stack.pop_back();
            int x = i % w, y = i / w;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    int j = ny * w + nx;
                    if (differs[j] && !seen[j]) seen[j] = 1, stack.push_back(j);
                }
            }
        }
        patches.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1});
    }
    return patches;
}

// The settled screen keeps still apart from the embers, which keep moving
// (also when painting in software, where the shell samples their
// animation a few times a second instead of at every frame).
TEST(LauncherWindow, SettledScreenChangesOnlyWhereTheEmbersAre) {
    if (!enter_private_network()) GTEST_SKIP() << "needs a private network namespace, where no server answers";
    Xvfb x;
    Scene scene;
    auto launcher = scene.launch(x);
    auto window = wait_for_window(x, "Kiv Wardens", 60'000);
    ASSERT_TRUE(window) << "the window never showed\n" << scene.launcher_output();
    // Offline with nothing installed: "Try again".
    auto first = settled_button(x, *window, 60s);
    ASSERT_TRUE(first) << "the screen did not settle\n" << scene.launcher_output();
    // The next sample of the animation moves every ember at once.
    std::vector<Geometry> patches;
    EXPECT_TRUE(poll(10s, [&] {
        patches = differing_patches(*first, capture(x, *window));
        return !patches.empty();
    })) << "the embers stood still";
    // An ember with its glow, or two overlapping, fits in 40 px; 14 embers
    // in two captures make at most 28 patches.
    EXPECT_LE(patches.size(), 28u);
    for (const auto& p : patches) {
        EXPECT_LE(p.width, 40) << "a change at (" << p.x << ", " << p.y << ") larger than an ember";
        EXPECT_LE(p.height, 40) << "a change at (" << p.x << ", " << p.y << ") larger than an ember";
    }
}

// Pixels of the status line's colour (#b9aec9): text there, or none.
int status_text_pixels(const Image& image) {
    int count = 0;
    for (int y = button_box.y + button_box.height; y < window_height - 40; ++y) {
        for (int x = 0; x < window_width; ++x) count += near(image.at(x, y), 0xb9aec9, 12);
    }
    return count;
}

// A launcher built with a content key installs what the key signed. When
// the server then offers a release signed by another key, the screen
// reads as offline: the installed version to play, with the offline
// message on the status line, and nothing of the new release installed.
TEST(LauncherWindow, RefusesAReleaseSignedWithAnotherKey) {
    if (!enter_private_network()) {
        std::cout << "note: no private network namespace; using the host's port " << KIV_TEST_SIGNED_PORT << "\n";
    }
    TempDir store("kiv-window-store");
    MarkerGame game(store / "marker");
    const fs::path manifest = store / "linux" / "latest.json";
    const SigningKey publisher{.public_file = fs::path(KIV_TEST_CONTENT_KEYS) / "content.pub",
                               .secret_file = fs::path(KIV_TEST_CONTENT_KEYS) / "content.key",
                               .password = {}};
    publish(store.path(), demo_release(game));
    sign_file(publisher, manifest, release_comment("linux", "1.0.0", 1700000000));
    NginxServer server = serve_on_port(store.path(), KIV_TEST_SIGNED_PORT);
    Xvfb x;
    Scene scene;
    const auto record = scene.install_dir() / ".kiv" / "installed.json";

    std::optional<Image> installed_screen;
    {
        auto launcher = scene.launch(x, KIV_TEST_SIGNED_LAUNCHER);
        auto window = wait_for_window(x, "Kiv Wardens", 60'000);
        ASSERT_TRUE(window) << "the window never showed\n" << scene.launcher_output();
        ASSERT_TRUE(poll(120s, [&] { return fs::exists(record); }))
            << "the signed release was not installed\n" << scene.launcher_output() << server.error_log();
        installed_screen = settled_button(x, *window, 30s);
        ASSERT_TRUE(installed_screen) << "the screen did not offer Play\n" << scene.launcher_output();
        EXPECT_EQ(read_file(record.string() + ".minisig"), read_file(manifest.string() + ".minisig"));
        launcher->stop();
    }

    Release next = demo_release(game);
    next.version = "1.1.0";
    next.files[1].content = pattern_bytes(3 * 1024 * 1024, 8);
    publish(store.path(), next);
    auto intruder = make_signing_key(store / "intruder");
    sign_file(intruder, manifest, release_comment("linux", "1.1.0", 1800000000));
    const auto requests_before = server.requests().size();

    auto launcher = scene.launch(x, KIV_TEST_SIGNED_LAUNCHER);
    auto window = wait_for_window(x, "Kiv Wardens", 60'000);
    ASSERT_TRUE(window) << "the window never showed\n" << scene.launcher_output();
    auto refused_screen = settled_button(x, *window, 60s);
    ASSERT_TRUE(refused_screen) << "the screen did not offer Play\n" << scene.launcher_output();
    auto shot = fs::path(KIV_TEST_ARTIFACTS) / "launcher-refused-release.png";
    save_screenshot(x, shot);
    std::cout << "screenshot: " << shot.string() << "\n";
    RecordProperty("screenshot", shot.string());

    // Online and current, the status line is empty; refused, it holds the
    // refusal and its reason.
    const int quiet = status_text_pixels(*installed_screen), message = status_text_pixels(*refused_screen);
    std::cout << "status-line pixels: " << quiet << " installed, " << message << " refused\n";
    EXPECT_LT(quiet, 20);
    EXPECT_GT(message, 200);
    auto log = server.requests();
    std::vector<std::string> paths;
    for (auto i = requests_before; i < log.size(); ++i) paths.push_back(log[i].path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/linux/latest.json", "/linux/latest.json.minisig"}))
        << "the refused release was read more than once, or its chunks were fetched";
    EXPECT_TRUE(read_file(record).find("\"version\":\"1.0.0\"") != std::string::npos);

    // Play starts the installed release.
    click(x, *window, button_x, button_y);
    ASSERT_TRUE(game.wait_started()) << "the game never started\n" << scene.launcher_output();
    EXPECT_EQ(read_file(scene.install_dir() / "data" / "world.pak"), pattern_bytes(3 * 1024 * 1024, 7));
    auto status = launcher->wait(30s);
    ASSERT_TRUE(status) << "the launcher did not end after Play\n" << scene.launcher_output();
    EXPECT_TRUE(game.finish());
}

// The window shows the page's background colour from the moment it maps,
// before the web process has painted anything: no white flash at start.
TEST(LauncherWindow, ShowsThePageBackgroundFromTheFirstFrame) {
    // Offline is fine: the first frames come before any answer.
    enter_private_network();
    Xvfb x;
    Scene scene;
    auto launcher = scene.launch(x);
    // Looked for far more often than wait_for_window does, to catch the
    // frames right after the map.
    std::vector<std::string> shown;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         shown.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        shown = visible_windows(x, "Kiv Wardens");
    }
    ASSERT_FALSE(shown.empty()) << "the window never showed\n" << scene.launcher_output();
    const Image first = capture(x, shown.front());
    auto shot = fs::path(KIV_TEST_ARTIFACTS) / "launcher-first-frame.png";
    save_screenshot(x, shot);
    std::cout << "screenshot: " << shot.string() << "\n";

    // Nothing on the page is white: its lightest colour is the heading's
    // #f3e9cf. The corners lie beyond the page's gradient, in #06050b.
    int white = 0;
    for (int y = 0; y < first.height; ++y) {
        for (int x = 0; x < first.width; ++x) white += near(first.at(x, y), 0xffffff, 15);
    }
    EXPECT_EQ(white, 0) << "white pixels in the first frame";
    for (auto [cx, cy] : {std::pair{2, 2}, {first.width - 3, 2}, {2, first.height - 3}, {first.width - 3, first.height - 3}}) {
        EXPECT_TRUE(near(first.at(cx, cy), 0x06050b, 4))
            << std::hex << first.at(cx, cy) << " at (" << std::dec << cx << ", " << cy << ")";
    }
}

// Where `window` lies in the stacking order, 0 at the top; -1 when absent.
long stacking_place(const Xvfb& x, const std::string& window) {
    auto order = stacking_order(x);
    auto at = std::find(order.begin(), order.end(), std::stoul(window));
    return at == order.end() ? -1 : at - order.begin();
}

// A second start while the first launcher installs the game: the first
// one's window comes to the front, the second ends at once without a
// window of its own, and the install goes on to "Play".
TEST(LauncherInstance, SecondStartRaisesTheFirstWindowAndEnds) {
    if (!enter_private_network()) {
        std::cout << "note: no private network namespace; using the host's port " << KIV_TEST_PORT << "\n";
    }
    TempDir store("kiv-window-store");
    MarkerGame game(store / "marker");
    publish(store.path(), demo_release(game));
    // Slow enough that the second start lands in the middle of the install:
    // nginx sends a second's worth of each response at once, so each 64 KiB
    // chunk takes a second or two, and the 48 of them eight or more on six
    // connections.
    NginxServer server = serve_on_port(store.path(), KIV_TEST_PORT, 48 * 1024);

    Xvfb x;
    Scene scene;
    auto first = scene.launch(x);
    auto window = wait_for_window(x, "Kiv Wardens", 60'000);
    ASSERT_TRUE(window) << "the window never showed\n" << scene.launcher_output();
    const auto record = scene.install_dir() / ".kiv" / "installed.json";
    ASSERT_TRUE(poll(60s, [&] { return fs::exists(scene.install_dir() / ".kiv" / "updating"); }))
        << "the install did not start\n" << scene.launcher_output();

    // Another program's window over the launcher's.
    ChildProcess cover({"xmessage", "-title", "cover", "-geometry", "1200x760+0+0", "cover"},
                       SpawnOptions{.stdout_path = {}, .stderr_path = {}, .env = x.env(), .cwd = {}});
    auto cover_window = wait_for_window(x, "cover", 30'000);
    ASSERT_TRUE(cover_window) << "xmessage showed no window";
    ASSERT_GT(stacking_place(x, *window), stacking_place(x, *cover_window)) << "the launcher is not under the cover";

    auto second = scene.launch(x, KIV_TEST_LAUNCHER, "second");
    auto status = second->wait(15s);
    ASSERT_TRUE(status) << "the second launcher did not end\n" << scene.launcher_output("second");
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << scene.launcher_output("second");
    EXPECT_NE(scene.launcher_output("second").find("already running"), std::string::npos)
        << scene.launcher_output("second");
    EXPECT_TRUE(poll(10s, [&] { return stacking_place(x, *window) < stacking_place(x, *cover_window); }))
        << "the first launcher's window was not brought to the front";
    EXPECT_EQ(visible_windows(x, "Kiv Wardens"), std::vector<std::string>{*window});
    EXPECT_FALSE(fs::exists(record)) << "the install ended before the second start; the server is too fast";

    ASSERT_TRUE(poll(120s, [&] { return fs::exists(record); }))
        << "the game was not installed\n" << scene.launcher_output() << server.error_log();
    EXPECT_TRUE(settled_button(x, *window, 30s)) << "the screen did not offer Play\n" << scene.launcher_output();
    EXPECT_TRUE(first->running());
}

// Without a session bus the lock file in the data directory keeps a second
// launcher from running beside the first, and goes with the first.
TEST(LauncherInstance, WithoutASessionBusTheLockKeepsOneLauncher) {
    // Offline is fine: only the windows count here.
    enter_private_network();
    Xvfb x;
    Scene scene(Bus::none);
    auto first = scene.launch(x);
    auto window = wait_for_window(x, "Kiv Wardens", 60'000);
    ASSERT_TRUE(window) << "the window never showed\n" << scene.launcher_output();

    auto second = scene.launch(x, KIV_TEST_LAUNCHER, "second");
    auto status = second->wait(15s);
    ASSERT_TRUE(status) << "the second launcher did not end\n" << scene.launcher_output("second");
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << scene.launcher_output("second");
    EXPECT_NE(scene.launcher_output("second").find("launcher.lock is held"), std::string::npos)
        << scene.launcher_output("second");
    EXPECT_EQ(visible_windows(x, "Kiv Wardens"), std::vector<std::string>{*window});
    EXPECT_TRUE(first->running());

    first->stop();
    auto third = scene.launch(x, KIV_TEST_LAUNCHER, "third");
    EXPECT_TRUE(wait_for_window(x, "Kiv Wardens", 60'000)) << "the lock outlived its launcher\n"
                                                           << scene.launcher_output("third");
}

TEST(LauncherStartup, WithoutADisplayStopsWithStatus101) {
    Scene scene;
    auto result = run({KIV_TEST_LAUNCHER}, {"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11",
                                            "HOME=" + (scene.dir / "home").string(),
                                            "XDG_DATA_HOME=" + scene.data.string()});
    EXPECT_EQ(result.exit_code, 101);
    EXPECT_TRUE(result.err.starts_with("the launcher window could not open: ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(scene.install_dir()));
}

}  // namespace
}  // namespace kiv::testing
