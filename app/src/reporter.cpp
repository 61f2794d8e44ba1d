#include "reporter.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "records.hpp"

namespace kiv::app {

std::uint64_t epoch_millis(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

kivpatch::ProgressFn reporter(AppHandle app, WallClock clock) {
    // The last-sent time is all the callers share. Two reports passing the
    // gate together both go out; that costs one extra event, not a lock.
    auto last_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    return [app = std::move(app), clock = std::move(clock), last_sent](const kivpatch::Progress& report) {
        const std::uint64_t now = epoch_millis(clock());
        if (report.done < report.total) {
            const std::uint64_t last = last_sent->load(std::memory_order_relaxed);
            // A clock set back counts as no time passed.
            const std::uint64_t since = now > last ? now - last : 0;
            if (since < report_interval_ms) return;
        }
        last_sent->store(now, std::memory_order_relaxed);
        send_progress(app, Step{std::string(kivpatch::phase_name(report.phase)), report.done, report.total});
    };
}

}  // namespace kiv::app
