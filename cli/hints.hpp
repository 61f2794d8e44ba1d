#pragma once

// What a user can do about a failure whose own text does not say.

#include <optional>
#include <string>

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// A line that points to the fix for `error`, when its chain shows a known
// mistake: an https:// URL for a server that speaks plain HTTP. Nothing
// otherwise.
std::optional<std::string> hint_for(const Error& error);

}  // namespace kivpatch::cli
