// The least a WebKitGTK window can do to show a page: a 960 × 560 window
// on the launcher's background colour whose web view loads an inline page
// with a gold band where the launcher's heading is. The start-up reference
// for the launcher (bench/launcher_idle_cpu.sh): the same probe watches
// both, so what the launcher takes beyond this is its own.
// Usage: bare_web_view (runs until killed or its window is closed)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* page =
    "<!doctype html><html><body style=\"margin:0;background:#06050b\">"
    "<div style=\"position:absolute;top:160px;left:0;width:960px;height:60px;background:#e8c060\"></div>"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kiv Wardens");
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 560);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    auto* web_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context));
    GdkRGBA background{6 / 255.0, 5 / 255.0, 11 / 255.0, 1.0};
    webkit_web_view_set_background_color(web_view, &background);
    gtk_widget_set_size_request(GTK_WIDGET(web_view), 960, 560);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));
    webkit_web_view_load_html(web_view, page, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
