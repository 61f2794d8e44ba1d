#pragma once

// Turns the engine's progress reports into `progress` events at a rate
// the page can take.

#include <chrono>
#include <cstdint>
#include <functional>

#include "kivpatch/progress.hpp"
#include "shell.hpp"

namespace kiv::app {

// At most one event per this many milliseconds, besides the ends of phases.
inline constexpr std::uint64_t report_interval_ms = 100;

// Reads the wall clock; tests put in their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Whole milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point time);

// A progress callback for one command: it sends a report that ends its
// phase (done >= total) always, any other one only when at least 100 ms
// have passed since the last event it sent. Safe to call from several
// threads at once; cannot fail (an event that cannot be emitted is lost).
kivpatch::ProgressFn reporter(AppHandle app, WallClock clock = std::chrono::system_clock::now);

}  // namespace kiv::app
