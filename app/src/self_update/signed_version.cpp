/*
 * Reads the "version" field of a signature's trusted comment through the minisign helper and drops
 * its leading "v" characters.
 */
#include "self_update/signed_version.hpp"

#include "kivpatch/semver.hpp"

namespace kiv::self_update {

std::optional<std::string_view> signed_version(const Signature& signature) {
    auto version = kivpatch::minisign::comment_field(signature.trusted_comment, "version");
    if (!version) return std::nullopt;
    return kivpatch::strip_v(*version);
}

}  // namespace kiv::self_update
