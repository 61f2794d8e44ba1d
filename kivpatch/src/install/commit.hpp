#pragma once

// The second half of apply, after every chunk is in its staged file.

#include "kivpatch/install.hpp"

namespace kivpatch::install::detail {

// Verifies every staged file of `plan`, moves them into place in order,
// removes the dropped paths and finishes. Fails with hash_file's error,
// "{path} came out wrong after the update", the system error, or
// "replacing {path} (is the game still open?)" over it.
Status commit(const Installer& installer, const Manifest& latest, const Plan& plan, const ProgressFn& progress);

}  // namespace kivpatch::install::detail
