#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kivpatch {

// Declared order is the phase numbering (0 to 2).
enum class Phase : std::uint8_t { checking, downloading, verifying };

// "checking", "downloading" or "verifying".
std::string_view phase_name(Phase phase);

// One engine progress report.
struct Progress {
    Phase phase = Phase::checking;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // What this report's item really cost, never capped: bytes digested
    // (checking; 0 for a file that was absent or of the wrong size),
    // object bytes received (downloading; 0 in the one report that counts
    // the chunks an interrupted run left in staging as done before any
    // download), bytes verified (verifying).
    // `done` keeps the phase's own figures; a receiver that wants to say
    // what was really read or transferred adds these up.
    std::uint64_t actual = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

// Called from pool threads, several at once and out of order; must be
// safe to call concurrently. Cannot fail or stop the work.
using ProgressFn = std::function<void(const Progress&)>;

}  // namespace kivpatch
