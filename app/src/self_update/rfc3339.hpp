#pragma once

#include <string_view>

namespace kiv::self_update {

// True when `text` is an RFC 3339 date-time ("2024-05-01T12:30:00Z",
// "2024-05-01T12:30:00.5+02:00"): every field in range, the day within
// its month (leap years counted), a leap second allowed. Cannot fail.
bool is_rfc3339(std::string_view text);

}  // namespace kiv::self_update
