#pragma once

// Settings compiled into the launcher; nothing is read at run time.
// The fixed identity is here and in the generated identity.hpp (name and
// version from the CMake project); the deployment settings are defined in one
// generated file per launcher build (config.cpp.in), so a variant with
// other settings (the window test, the demo) reuses the rest of the build.

#include <string_view>

#include "identity.hpp"  // generated: package_name, version

namespace kiv::config {

inline constexpr std::string_view product_name = "Kiv Wardens";

extern const std::string_view identifier;
extern const std::string_view content_url;
extern const std::string_view update_url;
extern const std::string_view update_pubkey;
// Base64 of the minisign public-key text that signs game releases; empty
// for a build that takes the content server's manifests on TLS alone.
extern const std::string_view content_pubkey;
// An extra CA bundle for HTTPS (loopback test builds only; empty ships).
extern const std::string_view extra_ca_file;

}  // namespace kiv::config
