#pragma once

// Minisign public keys and signatures, each handed to us as the base64 of
// the text of its file, and the check of a signature over some bytes.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kiv::self_update {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    // "ED" signatures sign the BLAKE2b-512 digest of the bytes, "Ed" ones
    // the bytes themselves.
    bool prehashed = false;
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    // Signs `signature` followed by `trusted_comment`.
    std::array<unsigned char, 64> global_signature{};
};

// Reads the base64 of a public-key file: an "untrusted comment: " line,
// then the base64 of "Ed", the key id and the 32-byte Ed25519 key. Fails
// when either base64 layer is malformed or a line is missing or of the
// wrong shape.
kivpatch::Result<PublicKey> parse_public_key(std::string_view base64_text);

// Reads the base64 of a signature file: an "untrusted comment: " line,
// the base64 of the algorithm ("Ed" or "ED"), key id and signature, a
// "trusted comment: " line and the base64 of the global signature. Fails
// as parse_public_key does, and on an unknown algorithm.
kivpatch::Result<Signature> parse_signature(std::string_view base64_text);

// Checks that `signature` was made by `key` over `data` and that its
// trusted comment is the one signed. Fails with "the signature was made
// with another key (...)", "the signature does not match the archive" or
// "the signature's trusted comment was altered".
kivpatch::Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The value of the trusted comment's tab-separated "version:" field,
// less its leading "v" characters; nothing when there is no such field.
std::optional<std::string_view> signed_version(const Signature& signature);

// A key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

}  // namespace kiv::self_update
