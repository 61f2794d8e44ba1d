#pragma once

// The checks a signed manifest must pass before the engine acts on it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivpatch/install.hpp"
#include "kivpatch/minisign.hpp"

namespace kivpatch::install::detail {

// The published time of the signature kept beside the install record,
// when there is one whose trusted comment `key` signed. Anything else (no
// file, an unreadable or foreign one) sets no floor. Never fails.
std::optional<std::uint64_t> installed_published(const Installer& installer, const minisign::PublicKey& key);

// Checks that `signature` is `key`'s over exactly `bytes`, that its
// trusted comment names `platform` and the manifest's own platform and
// version, and that it was published no earlier than `floor`. Fails with
// the reason: the minisign check's message, one of the release stamp's,
// "the signature is for platform {p}, not {q}", "the signature is for
// version {v}, but latest.json is version {w}" or "latest.json was
// published at {t}, before the installed release (published at {u})".
Status check_signed(const minisign::PublicKey& key, const minisign::Signature& signature, std::string_view bytes,
                    std::string_view platform, const Manifest& manifest, std::optional<std::uint64_t> floor);

}  // namespace kivpatch::install::detail
