#pragma once

#include <cstdint>
#include <string>

namespace kivpatch::cli {

// "512 B", "1.5 KiB", "12.3 MiB", "1.00 GiB": three significant figures.
std::string human_bytes(double bytes);

// "45 s", "3:07", "1:02:03" (seconds rounded up).
std::string human_duration(double seconds);

}  // namespace kivpatch::cli
