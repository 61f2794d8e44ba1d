/*
 * Formats byte counts and durations as short text for progress and summary lines.
 */
#include "units.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kivpatch::cli {

std::string human_bytes(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Division stops at TiB (index 4), so larger values stay in TiB with more digits. For example,
    // 1536 divides once to 1.5 and prints "1.50 KiB".
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    if (unit == 0) return fmt::format("{:.0f} B", bytes);
    if (bytes < 10) return fmt::format("{:.2f} {}", bytes, units[unit]);
    if (bytes < 100) return fmt::format("{:.1f} {}", bytes, units[unit]);
    return fmt::format("{:.0f} {}", bytes, units[unit]);
}

std::string human_duration(double seconds) {
    // NaN, infinity or a negative estimate shows as "?".
    if (!std::isfinite(seconds) || seconds < 0) return "?";
    // Rounds up before splitting, so 59.2 becomes 60 and prints "1:00"; 3723 prints "1:02:03".
    const auto total = static_cast<std::uint64_t>(std::ceil(seconds));
    if (total < 60) return fmt::format("{} s", total);
    if (total < 3600) return fmt::format("{}:{:02}", total / 60, total % 60);
    return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

}  // namespace kivpatch::cli
