#pragma once

// Everything that differs between the macOS and the Linux build, apart
// from the window shell itself. One implementation per platform folder.

#include <filesystem>
#include <span>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kiv::platform {

// The content server's platform name ("mac", "linux").
extern const std::string_view content_platform;
// The program that opens the game ("open", "xdg-open").
extern const std::string_view opener;
// Release-document platform keys, most specific first.
std::span<const std::string_view> update_platform_keys();

// The per-user local data directory for `identifier`.
kivpatch::Result<std::filesystem::path> local_data_dir(std::string_view identifier);

// The running executable, and the bundle that holds it (the directory
// that a launcher update replaces as a whole).
kivpatch::Result<std::filesystem::path> running_executable();
kivpatch::Result<std::filesystem::path> running_bundle();
// The executable inside a bundle directory.
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);

// Replaces this process with `executable`. Returns only on failure.
kivpatch::Status exec_self(const std::filesystem::path& executable);

}  // namespace kiv::platform
