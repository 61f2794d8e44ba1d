#pragma once

// The rules for a store's releases: how platforms and versions are named,
// how versions are ordered, and when one may replace another.

#include <string_view>

#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::cli {

// Whether a publish may go against the store's history (--force).
enum class Force { no, yes };

// Whether `name` may name a platform's directory in a store: lower-case
// letters, digits and '-', not starting with '-', not the chunks'
// directory. Fails with a message
// that names the option and, where one exists, the name meant ("did you
// mean 'linux'?").
Status check_platform_name(std::string_view name);

// True when `version` is a semantic version ("1.2.0", "2.0.0-rc.1+b7").
bool is_release_version(std::string_view version);

// Whether a release `version` may replace `current` (as the latest, or as
// the kept copy of its version). Refused without Force::yes, with a
// message that says so: a version older than the current one, or the same
// version with other content (files, their digests and modes, or the
// launch path) than `content`. With `content` null only the versions count.
Status may_replace(const Manifest& current, std::string_view version, const Manifest* content, Force force);

// SemVer precedence of two release versions; versions that are not
// semantic sort before all that are, in byte order among themselves.
bool older_version(std::string_view a, std::string_view b);

}  // namespace kivpatch::cli
