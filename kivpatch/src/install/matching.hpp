#pragma once

// Internal pieces of the per-file comparison, shared by planning.

#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "kivpatch/manifest.hpp"

namespace kivpatch::install::detail {

// Whether the file at `dir / entry.path` is current. `recorded` is the
// install record's first entry with the same path (null when the record
// lacks it); `have_record` tells whether there is a record at all.
bool file_matches(const std::filesystem::path& dir, const FileEntry& entry, bool have_record,
                  const FileEntry* recorded, bool full);

// The record's entries by path, first occurrence winning.
using PathIndex = std::unordered_map<std::string_view, const FileEntry*>;
PathIndex index_by_path(const Manifest& manifest);

}  // namespace kivpatch::install::detail
