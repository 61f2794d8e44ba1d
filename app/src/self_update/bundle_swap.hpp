#pragma once

#include <filesystem>

#include "kivpatch/error.hpp"

namespace kiv::self_update {

// Puts the directory `fresh` in place of the directory `bundle` (same file
// system): the old bundle is renamed aside to a new hidden name beside it
// (".<name>.old-XXXXXX"), `fresh` renamed to `bundle`, and the old one
// removed. Nothing else beside the bundle is touched. Fails when `bundle`
// is not a directory or a rename fails; the old bundle is then back at its
// path. An old bundle that cannot be removed afterwards is not a failure;
// it stays under its hidden name.
kivpatch::Status replace_bundle(const std::filesystem::path& bundle, const std::filesystem::path& fresh);

}  // namespace kiv::self_update
