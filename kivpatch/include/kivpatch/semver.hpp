#pragma once

// Semantic versions (SemVer 2.0.0) and their precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivpatch {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    std::string build;             // build metadata, without the "+"
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as SemVer 2.0.0 writes
// it (no leading zeros in numbers, no empty identifiers). Nothing when the
// text is not such a version or a number does not fit 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

// `text` without its leading "v" characters ("vv1.2.3" -> "1.2.3").
std::string_view strip_v(std::string_view text);

// SemVer precedence: major, minor, patch, then pre-release identifiers
// (a release ranks above its pre-releases). Build metadata plays no part,
// so two versions that differ only in it are equivalent.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace kivpatch
