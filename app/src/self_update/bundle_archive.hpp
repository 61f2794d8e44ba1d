#pragma once

// Unpacking a launcher release archive: a gzip-compressed tar whose one
// top-level entry is the bundle directory.

#include <filesystem>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kiv::self_update {

// Unpacks `archive` into the existing, empty directory `into` and returns
// the bundle it holds (`into` / `bundle_name`), checked to contain its
// executable. Fails, with what it wrote left in `into` for the caller to
// remove, when the archive is not a readable tar.gz, when an entry lies
// outside `bundle_name/` (absolute, "..", another top-level entry), is
// neither a file, a directory, nor a link, is a link that leads outside
// the bundle, or would be written through a symbolic link, and when the
// bundle or its executable is missing.
kivpatch::Result<std::filesystem::path> extract_bundle(std::string_view archive, const std::filesystem::path& into,
                                                       std::string_view bundle_name);

// Checks that the unpacked `bundle` was built as `version`: its VERSION
// file holds that version (leading "v"s and trailing white space aside). A
// bundle built as another version would report that version once running
// and fetch the same release again on every start. Fails with "the
// archive's bundle has no VERSION file" or "the archive's bundle is
// version {x} (its VERSION file), but it is signed as version {v}".
kivpatch::Status check_bundle_version(const std::filesystem::path& bundle, std::string_view version);

}  // namespace kiv::self_update
