#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "kivpatch/progress.hpp"

namespace kivpatch::cli {

// Shows engine progress on a stream: on a terminal one bar redrawn in
// place (phase, bytes, rate, ETA), elsewhere a plain line at most once a
// second and one at the end of each phase. Reports may come from several
// threads at once and out of order; the highest `done` of a phase is shown.
class ProgressDisplay {
public:
    ProgressDisplay(std::FILE* out, bool terminal);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void report(const Progress& progress);
    // Ends the running phase's display. Safe to call more than once.
    void finish();
    // A callback for the engine that reports here; this display must outlive it.
    ProgressFn callback();

private:
    using Clock = std::chrono::steady_clock;
    void end_phase();
    void draw(bool final);

    std::FILE* out_;
    bool terminal_;
    std::mutex mutex_;
    std::optional<Phase> phase_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    bool ended_ = false;
    Clock::time_point started_;
    Clock::time_point drawn_;
};

}  // namespace kivpatch::cli
