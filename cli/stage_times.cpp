/*
 * Times an update for StageTimes. mark appends named points from the caller's thread. The callback
 * from observe records each phase's first and last report with relaxed atomics from any thread.
 * print writes both. Every time is in nanoseconds since construction and is converted to seconds
 * only for output.
 */
#include "stage_times.hpp"

#include <fmt/format.h>

namespace kivpatch::cli {
namespace {

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

StageTimes::StageTimes() : start_(Clock::now()) {
    // -1 marks a phase that has not reported; real times are never negative on the steady clock.
    for (auto& t : first_) t.store(-1, std::memory_order_relaxed);
    for (auto& t : last_) t.store(-1, std::memory_order_relaxed);
}

std::int64_t StageTimes::since_start() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
}

void StageTimes::mark(std::string_view name) { marks_.emplace_back(name, since_start()); }

ProgressFn StageTimes::observe(ProgressFn next) {
    return [this, next = std::move(next)](const Progress& progress) {
        const auto index = static_cast<std::size_t>(progress.phase);
        // Reports of a phase past phase_count are not timed but are still forwarded.
        if (index < phase_count) {
            const std::int64_t now = since_start();
            std::int64_t unset = -1;
            // This succeeds only while the value is still -1, so the first report to reach this
            // line sets it and every later one leaves it alone.
            first_[index].compare_exchange_strong(unset, now, std::memory_order_relaxed);
            // Reports arrive out of order from several workers: keep the latest.
            std::int64_t seen = last_[index].load(std::memory_order_relaxed);
            // On failure compare_exchange_weak reloads `seen`, so the loop ends once the stored
            // value is at least `now`; last_ only ever grows.
            while (seen < now && !last_[index].compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
            }
        }
        if (next) next(progress);
    };
}

void StageTimes::print(std::FILE* out) const {
    for (const auto& [name, ns] : marks_) std::fputs(fmt::format("timing {} {:.4f}\n", name, seconds(ns)).c_str(), out);
    for (std::size_t i = 0; i < phase_count; ++i) {
        const std::int64_t first = first_[i].load(std::memory_order_relaxed);
        // A phase that never reported prints no line.
        if (first < 0) continue;
        std::fputs(fmt::format("timing {} {:.4f} {:.4f}\n", phase_name(static_cast<Phase>(i)), seconds(first),
                               seconds(last_[i].load(std::memory_order_relaxed)))
                       .c_str(),
                   out);
    }
}

}  // namespace kivpatch::cli
