#pragma once

#include <filesystem>

#include "kivpatch/error.hpp"

namespace kiv::self_update {

// Puts the directory `fresh` in place of the directory `bundle` (same file
// system): the old bundle is renamed aside to "<bundle>.old", `fresh`
// renamed to `bundle`, and the old one removed. Fails when `bundle` is not
// a directory or a rename fails; the old bundle is then back at its path.
// A left-over "<bundle>.old" that cannot be removed afterwards is not a
// failure: the next update clears it first.
kivpatch::Status replace_bundle(const std::filesystem::path& bundle, const std::filesystem::path& fresh);

}  // namespace kiv::self_update
