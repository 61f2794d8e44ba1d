#include "linux/webkit_instance.hpp"

#include <fmt/format.h>

namespace kiv::shell {
namespace {

void activated(GApplication*, gpointer window) {
    auto* widget = *static_cast<GtkWidget**>(window);
    if (widget) gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace

Instance::Instance(const app::AppContext& context) : identifier_(context.identifier) {
    if (g_application_id_is_valid(identifier_.c_str())) {
        application_ = G_APPLICATION(gtk_application_new(identifier_.c_str(), G_APPLICATION_DEFAULT_FLAGS));
        // Without a session bus GApplication registers as a lone instance
        // and has no connection; the lock below is then the only guard.
        GError* error = nullptr;
        if (!g_application_register(application_, nullptr, &error)) {
            g_clear_error(&error);
        } else if (g_application_get_is_remote(application_)) {
            // The activation is sent without waiting for a reply; flushed,
            // so that it leaves before this process does.
            g_application_activate(application_);
            if (GDBusConnection* bus = g_application_get_dbus_connection(application_)) {
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            }
            elsewhere_ = true;
            why_ = fmt::format("{} is already running: its window was brought to the front", context.product_name);
            return;
        }
    }
    // Taken with a bus too: a launcher started without one (another
    // session's environment) still finds the first.
    auto data = platform::local_data_dir(identifier_);
    if (!data) return;
    auto lock_file = *data / "launcher.lock";
    auto lock = platform::take_instance_lock(lock_file);
    if (!lock) return;
    if (!*lock) {
        elsewhere_ = true;
        why_ = fmt::format("{} is already running ({} is held)", context.product_name, lock_file.string());
        return;
    }
    lock_.emplace(std::move(**lock));
}

void Instance::present_on_activate(GtkWidget** window) {
    if (application_) g_signal_connect(application_, "activate", G_CALLBACK(activated), window);
}

void Instance::release_name() const {
    GDBusConnection* bus = application_ ? g_application_get_dbus_connection(application_) : nullptr;
    if (!bus) return;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", identifier_.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

}  // namespace kiv::shell
