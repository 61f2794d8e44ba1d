/*
 * Builds and runs the launcher's single WebKitGTK window. run initialises GTK and hands off to an
 * already running launcher through Instance. It then sets up an ephemeral web context with the app
 * scheme, the bridge's user content and the rendering settings, and starts loading the home URI
 * before building the window around the view. The View record is shared by the navigation-policy
 * and crash handlers: its home prefix decides which navigations go ahead, and its counter bounds
 * the reloads. gtk_main blocks until a window close or the bridge ends the loop, and run then
 * returns the bridge's exit code.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "context.hpp"
#include "linux/webkit_bridge.hpp"
#include "linux/webkit_instance.hpp"
#include "linux/webkit_rendering.hpp"
#include "linux/webkit_scheme.hpp"
#include "shell.hpp"

namespace kiv::shell {
namespace {

// A crashed web process takes the page with it; loading it again restarts
// the screen's flow. Bounded, so a page that always crashes cannot spin.
constexpr int max_reloads = 3;

// Shared by pointer with the decide-policy and web-process-terminated handlers; it lives on run's
// stack until after gtk_main returns.
struct View {
    std::string home;  // "kiv://app/"
    // Counts crashes answered with a reload; nothing resets it, so the limit covers the whole run.
    int reloads = 0;
};

// Keeps the view on the application's own origin: links elsewhere and new
// windows are refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto& view = *static_cast<View*>(data);
    // Returning FALSE leaves other decision types, such as responses, to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool ours = uri && std::string_view(uri).starts_with(view.home);
    // New windows are refused even for the app's own URIs; returning TRUE marks the decision as
    // handled.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason, gpointer data) {
    auto& view = *static_cast<View*>(data);
    // Post-increment: with max_reloads 3, the first three crashes reload (reloads 0, 1 and 2 pass
    // the test) and the fourth leaves the view crashed.
    if (view.reloads++ < max_reloads) webkit_web_view_load_uri(web_view, view.home.c_str());
}

// Not maximizable and not resizable, also for window managers that look
// only at the Motif hints.
void realized(GtkWidget* window, gpointer) {
    if (GdkWindow* gdk = gtk_widget_get_window(window)) {
        // Only move, minimize and close are kept, which leaves maximize and resize out of the
        // window's functions.
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
    }
}

// Closing the window ends the application through the bridge with status 0.
void window_destroyed(GtkWidget*, gpointer bridge) { static_cast<Bridge*>(bridge)->quit(0); }

void set_background(GtkWidget* window, const app::Rgba& c) {
    // GTK CSS takes alpha as a fraction, so 255 becomes 1; the doubled braces are fmt escapes for
    // literal braces.
    auto css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider, so the local one is dropped.
    g_object_unref(provider);
}

void set_icon(GtkWindow* window, const app::AppContext& context) {
    const int size = context.icon_size;
    // The context's pixels are referenced without a copy; rows are size * 4 bytes of tightly
    // packed RGBA, 128 for a 32-pixel icon.
    GBytes* pixels = g_bytes_new_static(context.icon_rgba.data(), context.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
}

WebKitSettings* view_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    return settings;
}

}  // namespace

kivpatch::Result<int> run(const app::AppContext& context, InvokeHandler handler) {
    g_set_prgname(context.package_name.c_str());
    g_set_application_name(context.product_name.c_str());
    // No window exists yet on this path; the error names DISPLAY, empty when it is unset.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return kivpatch::fail_msg(fmt::format("cannot open display: {}", display ? display : ""));
    }

    // Before anything of the window is made: a second start only shows
    // the first launcher's window.
    Instance instance(context);
    if (instance.elsewhere()) {
        std::fprintf(stderr, "%s\n", instance.why().c_str());
        // Another launcher already runs: the reason goes to stderr and this process ends with
        // status 0 without opening a window.
        return 0;
    }

    auto bridge = std::make_shared<Bridge>(context, std::move(handler));
    // instance is captured by reference; it lives on run's stack until run returns, after the
    // event loop.
    bridge->before_restart([&instance] { instance.release_name(); });
    View view{fmt::format("{}://{}/", context.scheme, context.host)};

    // Ephemeral: the launcher keeps no web storage, cookies or caches.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(web_context, context);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    bridge->install(content);
    WebKitSettings* settings = view_settings();
    apply_rendering(detect_renderer(), settings, content);

    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                  "user-content-manager", content, "settings", settings, nullptr));
    // The web view holds its own references to the settings and the content manager, so run's are
    // dropped; web_context is kept until after gtk_main.
    g_object_unref(settings);
    g_object_unref(content);
    const auto& bg = context.window.background;
    // The same 0–255 to 0–1 scaling as the window CSS: {6, 5, 11, 255} gives about 0.024, 0.020,
    // 0.043 and 1.
    GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(web_view, &background);
    // Passing &view works for both handlers because view outlives the event loop.
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy), &view);
    g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(web_process_terminated), &view);
    bridge->attach(web_view);
    // Asked for at once: the web process starts while the window is built.
    webkit_web_view_load_uri(web_view, view.home.c_str());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Cleared when the user's close destroys the window.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
    gtk_widget_set_name(window, context.window.label.c_str());
    set_icon(GTK_WINDOW(window), context);
    set_background(window, context.window.background);
    // A window that cannot be resized takes its content's requested size.
    gtk_widget_set_size_request(GTK_WIDGET(web_view), context.window.width, context.window.height);
    gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
    gtk_window_set_resizable(GTK_WINDOW(window), context.window.resizable);
    if (context.window.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // The function hints need the GdkWindow, which exists only once the window is realized.
    if (!context.window.maximizable) g_signal_connect(window, "realize", G_CALLBACK(realized), nullptr);
    // The bridge is passed as a raw pointer; the shared_ptr held by run keeps it alive through
    // gtk_main.
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), bridge.get());
    // Given the variable's address, not its value, so a window the weak pointer has cleared reads
    // as null.
    instance.present_on_activate(&window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(web_view));
    gtk_window_present(GTK_WINDOW(window));

    gtk_main();

    int code = bridge->exit_code();
    // window is null if a user close already destroyed it; if a command ended the loop instead,
    // the window is destroyed here.
    if (window) gtk_widget_destroy(window);
    g_object_unref(web_context);
    return code;
}

}  // namespace kiv::shell
