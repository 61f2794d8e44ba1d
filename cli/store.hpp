#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// "{store}/chunks/{first two}/{digest}", the path the server serves it at.
std::filesystem::path object_path(const std::filesystem::path& store, std::string_view digest);

// The whole content of the file at `path`, or nothing when there is none.
// Fails with the system error under "reading {path}".
Result<std::optional<std::string>> read_existing(const std::filesystem::path& path);

// Writes `bytes` as the whole new content of `path`: to a temporary name
// in the same directory, then renamed over it, so no reader ever sees a
// part. With `durable`, the data and the rename reach the disk before the
// call returns. Creates missing parent directories. Fails with the system
// error under "writing {path}".
Status write_whole(const std::filesystem::path& path, std::span<const char> bytes, bool durable);

// Flushes everything written to the file system that holds `dir`.
// Fails with the system error under "syncing {dir}".
Status sync_file_system(const std::filesystem::path& dir);

}  // namespace kivpatch::cli
