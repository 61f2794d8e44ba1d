#pragma once

// The one download budget every transfer of an Agent draws from.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kivpatch::http::detail {

// A token bucket in bytes, filled at the cap and holding at most a tenth
// of a second of it. Transfers take what they received and are told how
// long to wait; taking runs the balance below zero, so whoever takes next
// waits behind the debt too and the sum of all transfers keeps to the cap.
class RateLimit {
public:
    explicit RateLimit(std::uint64_t bytes_per_second);

    // Books `bytes` that just arrived; how long the caller should hold its
    // transfer before reading on (zero while there is budget left).
    std::chrono::nanoseconds take(std::uint64_t bytes);

    std::uint64_t rate() const { return rate_; }

private:
    std::uint64_t rate_;
    double burst_;
    std::mutex mutex_;
    // Starts empty: a fresh update gets no head start above the cap.
    double balance_ = 0;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace kivpatch::http::detail
