#pragma once

// One launcher per user session. The first launcher owns the application
// identifier on the session bus (GApplication); a second start asks it to
// show its window and ends. Where there is no session bus, a lock file in
// the data directory still keeps a second launcher from running beside
// the first, though it cannot bring the first one's window forward.

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "context.hpp"
#include "platform.hpp"

namespace kiv::shell {

class Instance {
public:
    // Main thread, after GTK is initialised and before any window exists.
    // Never fails: without a bus or a data directory the launcher runs
    // with whatever guard is left.
    explicit Instance(const app::AppContext& context);
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Another launcher runs; it has been asked to show its window when
    // there is a bus. `why` says which guard found it.
    bool elsewhere() const { return elsewhere_; }
    const std::string& why() const { return why_; }

    // Main thread. Brings `*window` to the front whenever a later start asks
    // for it; `*window` may be cleared when the window goes.
    void present_on_activate(GtkWidget** window);

    // Any thread. Gives up the identifier on the bus at once, so that the
    // process that replaces this one finds it free rather than still held
    // while the bus notices the exit.
    void release_name() const;

private:
    // Kept to the end of the process: it holds the name on the bus, and
    // GApplication complains when one that registered is finalised.
    GApplication* application_ = nullptr;
    std::string identifier_;
    std::optional<platform::InstanceLock> lock_;
    bool elsewhere_ = false;
    std::string why_;
};

}  // namespace kiv::shell
