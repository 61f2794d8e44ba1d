#pragma once

// What a user probably meant when a name they typed matches nothing.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivpatch::cli {

// The name among `names` fewest single-character edits away from
// `typed`, when it is close enough to be a typo (at most a third of its
// length, and at least 1, 2 from six characters on); the first such name
// on a tie. Nothing when none is.
std::optional<std::string> closest_name(std::string_view typed, std::span<const std::string> names);

}  // namespace kivpatch::cli
