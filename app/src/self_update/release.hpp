#pragma once

// The launcher release document that the update endpoint serves.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivpatch/error.hpp"
#include "kivpatch/semver.hpp"

namespace kiv::self_update {

// Where one platform's archive is and what signs it.
struct PlatformArchive {
    std::string url;
    std::string signature;  // base64 of a minisign signature file

    friend bool operator==(const PlatformArchive&, const PlatformArchive&) = default;
};

struct Release {
    std::string version;  // as written, less its leading "v" characters
    kivpatch::SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Complete entries of "platforms", in document order.
    std::vector<std::pair<std::string, PlatformArchive>> platforms;
    // A document without "platforms" serves every platform from its
    // top-level "url" and "signature".
    std::optional<PlatformArchive> every_platform;
};

// Reads a release document: "version" (or "name"), optional "notes" and
// "pub_date", and either "platforms" or top-level "url" and "signature";
// other members are ignored. Platform entries that are not objects with
// string "url" and "signature" are left out. Fails when the text is not a
// JSON object, the version is missing or not a semantic version, "notes"
// is not a string, "pub_date" is not RFC 3339, "platforms" is not an
// object, or a document without it lacks "url" or "signature".
kivpatch::Result<Release> parse_release(std::string_view json);

// The archive for the first of `keys` (most specific first) that the
// release serves. Nothing when it serves none of them.
std::optional<PlatformArchive> archive_for(const Release& release, std::span<const std::string> keys);

}  // namespace kiv::self_update
