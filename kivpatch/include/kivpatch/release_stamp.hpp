#pragma once

// What a release's signature vouches for besides the manifest's bytes:
// the trusted comment "platform:<p>\tversion:<v>\tpublished:<unix seconds>".
// The platform and version tie the signature to one manifest (a manifest
// signed for another platform or version cannot be served in its place),
// and the time orders releases, so an older one can be refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch::manifest {

struct ReleaseStamp {
    std::string platform;
    std::string version;
    std::uint64_t published = 0;  // seconds since the Unix epoch

    friend bool operator==(const ReleaseStamp&, const ReleaseStamp&) = default;
};

// Reads the stamp from a trusted comment: tab-separated "name:value"
// fields in any order, others skipped. Fails with "the signature names no
// {field}", "the signature names its {field} twice" or "the signature's
// published time '{text}' is not a number of seconds".
Result<ReleaseStamp> read_release_stamp(std::string_view trusted_comment);

// The trusted comment for `stamp`. Fails with "{field} '{text}' cannot be
// signed: it holds a tab or a line break" for a platform or version that
// the comment could not carry back unchanged.
Result<std::string> release_comment(const ReleaseStamp& stamp);

}  // namespace kivpatch::manifest

namespace kivpatch {
using manifest::ReleaseStamp;
}  // namespace kivpatch
