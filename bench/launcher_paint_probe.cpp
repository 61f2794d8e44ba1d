// Starts the launcher on $DISPLAY and watches its window from the X
// server: how long from exec until the window is mapped, until the page
// first paints over the window's background, and until the heading's gold
// shows (the heading waits for its web font, the page's last resource).
// Prints "pid N" and the three times in milliseconds, then leaves the
// launcher running for the caller to measure or end.
// Usage: launcher_paint_probe EXECUTABLE

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* title = "Kiv Wardens";
// The window before anything is drawn (black) and its background colour.
constexpr unsigned long window_background = 0x06050b;
// A row through the heading's letters, in window coordinates.
constexpr int heading_row = 190, heading_left = 130, heading_right = 830;

bool viewable(Display* d, Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width >= heading_right;
}

// The toolkit also names an unmapped leader window after the title; only
// the one on screen counts.
std::optional<Window> find_window(Display* d, Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool match = std::strcmp(name, title) == 0;
        XFree(name);
        if (match && viewable(d, w)) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i]);
    if (children) XFree(children);
    return found;
}

// 0: background only, 1: page painted, 2: heading painted.
int paint_state(Display* d, Window w) {
    XImage* row = XGetImage(d, w, heading_left, heading_row, heading_right - heading_left, 1, AllPlanes, ZPixmap);
    if (!row) return 0;
    int state = 0;
    for (int x = 0; x < heading_right - heading_left; ++x) {
        unsigned long p = XGetPixel(row, x, 0) & 0xffffff;
        unsigned r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
        if (r > 180 && g > 130 && b < 200 && r > b + 40) {
            state = 2;
            break;
        }
        if (p != window_background && p != 0) state = 1;
    }
    XDestroyImage(row);
    return state;
}

// A window can go between finding it and reading it; that is no failure.
int ignore_error(Display*, XErrorEvent*) { return 0; }

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launcher_paint_probe EXECUTABLE\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    XSetErrorHandler(ignore_error);
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(argv[1], argv[1], nullptr);
        _exit(127);
    }
    std::optional<Window> window;
    double mapped = -1, painted = -1, heading = -1;
    auto deadline = t0 + std::chrono::seconds(30);
    while (Clock::now() < deadline && heading < 0) {
        if (!window) window = find_window(d, DefaultRootWindow(d));
        if (window && mapped < 0) mapped = ms_since(t0);
        if (mapped >= 0) {
            int state = paint_state(d, *window);
            if (state >= 1 && painted < 0) painted = ms_since(t0);
            if (state == 2) heading = ms_since(t0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("pid %d\nmapped_ms %.0f\nfirst_paint_ms %.0f\nheading_ms %.0f\n", pid, mapped, painted, heading);
    XCloseDisplay(d);
    return heading < 0 ? 1 : 0;
}
