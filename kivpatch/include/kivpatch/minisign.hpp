#pragma once

// Minisign public keys and signatures, and the check of a signature over
// some bytes. The launcher's own releases and the game's manifests are
// signed the same way; each reader takes the text of the file minisign
// writes, or the base64 of that text where a key or signature travels
// inside another document or a build setting.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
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

// Reads a public-key file: an "untrusted comment: " line, then the base64
// of "Ed", the key id and the 32-byte Ed25519 key. Fails when the base64
// is malformed or a line is missing or of the wrong shape.
Result<PublicKey> parse_public_key_text(std::string_view text);
// The same, given the base64 of the file's text. Fails as above, and when
// that outer base64 is malformed.
Result<PublicKey> parse_public_key(std::string_view base64_text);

// Reads a signature file: an "untrusted comment: " line, the base64 of the
// algorithm ("Ed" or "ED"), key id and signature, a "trusted comment: "
// line and the base64 of the global signature. Fails as
// parse_public_key_text does, and on an unknown algorithm.
Result<Signature> parse_signature_text(std::string_view text);
// The same, given the base64 of the file's text.
Result<Signature> parse_signature(std::string_view base64_text);

// Whether `signature` was made by `key` over exactly `data` (its trusted
// comment aside). Never fails.
bool signs(const PublicKey& key, const Signature& signature, std::string_view data);

// Checks that `signature` was made by `key` over `data` and that its
// trusted comment is the one signed. Fails with "the signature was made
// with another key (...)", "the signature does not match {what}" or "the
// signature's trusted comment was altered".
Status verify(const PublicKey& key, const Signature& signature, std::string_view data, std::string_view what);

// Checks only that the trusted comment was signed by `key`, for a
// signature kept apart from the bytes it signed. Fails with "the
// signature was made with another key (...)" or "the signature's trusted
// comment was altered".
Status verify_comment(const PublicKey& key, const Signature& signature);

// The value of the first tab-separated field of `comment` that starts with
// `name` and ":"; nothing when there is no such field.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name);

// A key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

}  // namespace kivpatch::minisign
