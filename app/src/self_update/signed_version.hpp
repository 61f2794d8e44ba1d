#pragma once

// What self-update reads from a release signature besides the engine's
// minisign check: the version its trusted comment may name.

#include <optional>
#include <string_view>

#include "kivpatch/minisign.hpp"

namespace kiv::self_update {

using kivpatch::minisign::parse_public_key;
using kivpatch::minisign::parse_signature;
using kivpatch::minisign::PublicKey;
using kivpatch::minisign::Signature;

// The value of the trusted comment's tab-separated "version:" field,
// less its leading "v" characters; nothing when there is no such field.
std::optional<std::string_view> signed_version(const Signature& signature);

}  // namespace kiv::self_update
