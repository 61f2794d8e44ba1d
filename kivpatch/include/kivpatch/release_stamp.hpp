#pragma once

// What a release's signature vouches for besides the manifest's bytes:
// the trusted comment "platform:<p>\tversion:<v>\tpublished:<unix seconds>",
// and "\texpires:<unix seconds>" when the publisher gave it a lifetime.
// The platform and version tie the signature to one manifest (a manifest
// signed for another platform or version cannot be served in its place),
// the time orders releases, so an older one can be refused, and the
// expiry lets a reader tell a mirror that stopped updating from a release
// that is still current.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch::manifest {

struct ReleaseStamp {
    std::string platform;
    std::string version;
    std::uint64_t published = 0;  // seconds since the Unix epoch
    std::optional<std::uint64_t> expires;  // likewise; none: never

    friend bool operator==(const ReleaseStamp&, const ReleaseStamp&) = default;
};

// Reads the stamp from a trusted comment: tab-separated "name:value"
// fields in any order, others skipped; "expires" may be absent. Fails with
// "the signature names no {field}", "the signature names its {field}
// twice" or "the signature's {published|expires} time '{text}' is not a
// number of seconds".
Result<ReleaseStamp> read_release_stamp(std::string_view trusted_comment);

// The trusted comment for `stamp`, its expiry last and only when it has
// one. Fails with "{field} '{text}' cannot be signed: it holds a tab or a
// line break" for a platform or version that the comment could not carry
// back unchanged.
Result<std::string> release_comment(const ReleaseStamp& stamp);

// `seconds` since the Unix epoch in ISO 8601 UTC, "2026-12-15T10:05:16Z";
// a time past the year 9999 is written as its number of seconds. Cannot
// fail.
std::string utc_text(std::uint64_t seconds);

}  // namespace kivpatch::manifest

namespace kivpatch {
using manifest::ReleaseStamp;
}  // namespace kivpatch
