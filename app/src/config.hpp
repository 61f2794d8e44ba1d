#pragma once

// Settings compiled into the launcher; nothing is read at run time.
// The fixed identity is here; the deployment settings are defined in one
// generated file per launcher build (config.cpp.in), so a variant with
// other settings (the window test, the demo) reuses the rest of the build.

#include <string_view>

namespace kiv::config {

inline constexpr std::string_view product_name = "Kiv Wardens";
inline constexpr std::string_view package_name = "kiv-wardens";
inline constexpr std::string_view version = "1.0.0";

extern const std::string_view identifier;
extern const std::string_view content_url;
extern const std::string_view update_url;
extern const std::string_view update_pubkey;
// An extra CA bundle for HTTPS (loopback test builds only; empty ships).
extern const std::string_view extra_ca_file;

}  // namespace kiv::config
