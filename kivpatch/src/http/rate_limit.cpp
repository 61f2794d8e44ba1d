/*
 * Books received bytes against one shared token bucket and turns any debt into a wait, and parses
 * rate text given by the user into bytes per second. The bucket refills inside take, in proportion
 * to the time since the previous call, so it needs no timer.
 */
#include "http/rate_limit.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kivpatch/http.hpp"

namespace kivpatch::http {

namespace detail {

// At 8M (8388608 bytes per second) the balance tops out at 838860.8 bytes.
RateLimit::RateLimit(std::uint64_t bytes_per_second)
    : rate_(bytes_per_second), burst_(static_cast<double>(bytes_per_second) / 10), last_(std::chrono::steady_clock::now()) {}

std::chrono::nanoseconds RateLimit::take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const double rate = static_cast<double>(rate_);
    balance_ = std::min(burst_, balance_ + rate * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    balance_ -= static_cast<double>(bytes);
    if (balance_ >= 0) return std::chrono::nanoseconds(0);
    // The wait is the time the debt takes to refill: at rate 1000 a balance of -500 waits
    // 500000000 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-balance_ / rate * 1e9));
}

}  // namespace detail

Result<std::uint64_t> parse_rate(std::string_view text) {
    const auto bad = [&] {
        return fail_msg(fmt::format("'{}' is not a transfer rate: give bytes per second, optionally with K, M or G "
                                    "(powers of 1024), e.g. 500K or 8M",
                                    text));
    };
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return bad();
    std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    unsigned shift = 0;
    // At most one unit letter may follow the digits, so "8MB" or "8M " is refused.
    if (unit.size() > 1) return bad();
    if (!unit.empty()) {
        switch (unit.front()) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: return bad();
        }
    }
    // Refuses values the shift would overflow: UINT64_MAX >> 30 is 17179869183, so "17179869184G"
    // fails.
    if (value > (UINT64_MAX >> shift)) return bad();
    return value << shift;
}

}  // namespace kivpatch::http
