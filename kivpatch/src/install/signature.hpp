#pragma once

// The checks a signed manifest must pass before the engine acts on it:
// first over the bytes as they arrived, before any reader sees them, then
// the names inside the parsed manifest against what the signature vouches
// for.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivpatch/install.hpp"
#include "kivpatch/minisign.hpp"
#include "kivpatch/release_stamp.hpp"

namespace kivpatch::install::detail {

// How far past this computer's clock a release may be stamped: clocks
// drift, but a release from further ahead is a mis-dated one, and
// accepting it would hold back every release published before its date.
inline constexpr std::uint64_t published_skew = 24 * 60 * 60;

// The stamp of the signature kept beside the install record, when there
// is one whose trusted comment `key` signed and whose published time is
// within published_skew of `now`. Anything else (no file, an unreadable or
// foreign one, one from the future that an older engine kept) sets no
// floor. Never fails.
std::optional<ReleaseStamp> installed_stamp(const Installer& installer, const minisign::PublicKey& key,
                                            std::uint64_t now);

// Checks, over the manifest's bytes before they are parsed, that
// `signature` is `key`'s over exactly `bytes`, that its trusted comment is
// for `platform`, was published no later than `now` plus published_skew,
// has not expired by `now`, and was published no earlier than the
// `installed` release. Returns the stamp. Fails with the minisign check's
// message, one of the release stamp's, "the signature is for platform
// {p}, not {q}", "latest.json is stamped as published at {t}, more than a
// day after this computer's clock ({now})", "latest.json expired at {t}
// (published at {u}): the server is serving an out-of-date release", or
// "latest.json (version {v}, published at {t}) is older than the installed
// release (version {w}, published at {u})", times in ISO 8601 UTC.
Result<ReleaseStamp> check_signature(const minisign::PublicKey& key, const minisign::Signature& signature,
                                     std::string_view bytes, std::string_view platform, std::uint64_t now,
                                     const std::optional<ReleaseStamp>& installed);

// Checks that the parsed manifest is the one `stamp` was made for: its
// platform and version. Fails with "the signature is for platform {p},
// not {q}" or "the signature is for version {v}, but latest.json is
// version {w}".
Status check_stamped(const ReleaseStamp& stamp, std::string_view manifest_platform, std::string_view manifest_version);

}  // namespace kivpatch::install::detail
