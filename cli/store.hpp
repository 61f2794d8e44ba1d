#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::cli {

// Where the object of chunk `digest` lies in `store`: below it at the
// path the server serves it at.
std::filesystem::path object_path(const std::filesystem::path& store, std::string_view digest);

// The whole content of the file at `path`, or nothing when there is none.
// Fails with the system error under "reading {path}".
Result<std::optional<std::string>> read_existing(const std::filesystem::path& path);

// How a command holds a store: publish and promote share it; gc, which
// removes objects they may be about to reference, must have it alone.
enum class StoreUse { shared, alone };

// Locks the store directory `store` for `use` until the descriptor is
// closed; never waits. Fails with "locking {store}" over the system error,
// or, when another command holds it, "{store} is in use by another
// kivpatch gc" (shared) or "... by another kivpatch command" (alone).
Result<util::Fd> lock_store(const std::filesystem::path& store, StoreUse use);

// Flushes everything written to the file system that holds `dir`.
// Fails with the system error under "syncing {dir}".
Status sync_file_system(const std::filesystem::path& dir);

}  // namespace kivpatch::cli
