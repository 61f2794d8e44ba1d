#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "kivpatch/progress.hpp"

namespace kivpatch::cli {

// When an update's stages ended, for `update --timings`: the caller marks
// the ends of the steps it runs, and the engine's progress reports give the
// first and the last report of each phase. The phases may overlap, so
// nothing here is derived; the times are printed as they were seen.
class StageTimes {
public:
    StageTimes();
    StageTimes(const StageTimes&) = delete;
    StageTimes& operator=(const StageTimes&) = delete;

    // Records that the step `name` (a literal) ended now.
    void mark(std::string_view name);
    // Records the time of a progress report, then passes it on to `next`.
    // Safe to call from several threads at once; this object must outlive it.
    ProgressFn observe(ProgressFn next);
    // One line per step and per phase that reported, in seconds since
    // construction: "timing NAME END" and "timing PHASE FIRST LAST".
    void print(std::FILE* out) const;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t phase_count = 3;
    std::int64_t since_start() const;

    Clock::time_point start_;
    std::vector<std::pair<std::string_view, std::int64_t>> marks_;  // caller's thread only
    // Nanoseconds since start; -1 until the phase's first report.
    std::array<std::atomic<std::int64_t>, phase_count> first_;
    std::array<std::atomic<std::int64_t>, phase_count> last_;
};

}  // namespace kivpatch::cli
