#pragma once

// The reading rules that hold between the entries of one release rather
// than within one value. Both readers apply them once every file is read,
// so a document either reader takes is one the engine can install.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivpatch/http.hpp"

namespace kivpatch::manifest::detail {

// The largest chunk object a download takes: a chunk request carries the
// client's default body limit.
inline constexpr std::uint64_t max_packed = http::body_limit;

// What is wrong with a release whose file paths are `paths` (in manifest
// order, each already a safe relative path outside the engine's folder)
// and whose launch path is `launch`, or nothing. The text names the
// offending field: "files[{j}].path: \"{p}\" is listed twice, first as
// files[{i}]", "files[{j}].path: \"{p}\" lies inside \"{q}\", which
// files[{i}] makes a file" or "launch: \"{l}\" names no file of the
// release". O(n log n) in the number of paths; never fails.
std::optional<std::string> release_problem(std::span<const std::string_view> paths, std::string_view launch);

}  // namespace kivpatch::manifest::detail
