#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// Where the object of chunk `digest` lies in `store`: below it at the
// path the server serves it at.
std::filesystem::path object_path(const std::filesystem::path& store, std::string_view digest);

// The whole content of the file at `path`, or nothing when there is none.
// Fails with the system error under "reading {path}".
Result<std::optional<std::string>> read_existing(const std::filesystem::path& path);

// Flushes everything written to the file system that holds `dir`.
// Fails with the system error under "syncing {dir}".
Status sync_file_system(const std::filesystem::path& dir);

}  // namespace kivpatch::cli
