/*
 * Parses minisign public keys and signatures from their text files, or from base64 of those files,
 * and checks Ed25519 signatures with libsodium. verify first requires matching key ids and a valid
 * global signature over the signature bytes plus the trusted comment, then checks the data itself,
 * hashed with BLAKE2b-512 first when the signature is marked prehashed. comment_field reads
 * tab-separated name:value fields out of a trusted comment.
 */
#include "kivpatch/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace kivpatch::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view blank = " \t\r\n";

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

// Standard base64; padding is optional but must be right when present,
// and line breaks (as `base64` wraps its output) are skipped.
std::optional<std::string> decode_base64(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    // A trailing '=' selects the padded variant, so padding, when present, must be right; the
    // "\r\n" ignore set lets wrapped lines decode.
    int variant = text.back() == '=' ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    // Every 4 characters decode to at most 3 bytes, and 3 spare bytes cover a final partial group:
    // 58 characters allow 42 + 3 = 45 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                          &length, nullptr, variant) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a key or signature file; line ends may be "\r\n", and
// blank lines may only trail.
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

template <std::size_t N>
void copy_out(std::array<unsigned char, N>& to, std::string_view from) {
    // Copies exactly N bytes; every caller passes a slice or decoded value already checked to be
    // that long.
    std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    // minisign writes the id as a little-endian 64-bit number.
    std::string out;
    // The bytes are printed last to first in uppercase hex, so id bytes 01 02 … 08 give
    // "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

Result<PublicKey> parse_public_key_text(std::string_view text) {
    auto lines = file_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return fail_msg("the public key is not a minisign public key");
    }
    auto bin = decode_base64(lines[1]);
    // The 42 bytes are a 2-byte algorithm tag, the 8-byte key id at offset 2 and the 32-byte
    // Ed25519 key at offset 10.
    if (!bin || bin->size() != 42) return fail_msg("the public key line is malformed");
    if (!bin->starts_with("Ed")) return fail_msg("the public key is not an Ed25519 key");
    PublicKey key;
    copy_out(key.key_id, std::string_view(*bin).substr(2, 8));
    copy_out(key.key, std::string_view(*bin).substr(10, 32));
    return key;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
    // The input is base64 of the whole two-line key file, not of the raw key bytes.
    auto text = decode_base64(base64_text);
    if (!text) return fail_msg("the public key is not valid base64");
    return parse_public_key_text(*text);
}

Result<Signature> parse_signature_text(std::string_view text) {
    auto lines = file_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
        return fail_msg("the signature is not a minisign signature");
    }
    auto bin = decode_base64(lines[1]);
    // The 74 bytes are the tag, the key id, then a 64-byte signature at offset 10.
    if (!bin || bin->size() != 74) return fail_msg("the signature line is malformed");
    Signature sig;
    // The tag "ED" marks a signature over the BLAKE2b-512 hash of the data rather than over the
    // data itself.
    if (bin->starts_with("ED")) {
        sig.prehashed = true;
    } else if (!bin->starts_with("Ed")) {
        return fail_msg("the signature uses an unknown algorithm");
    }
    copy_out(sig.key_id, std::string_view(*bin).substr(2, 8));
    copy_out(sig.signature, std::string_view(*bin).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    // The fourth line is the global signature, which verify_comment checks over the signature
    // bytes followed by the trusted comment.
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return fail_msg("the trusted comment's signature line is malformed");
    copy_out(sig.global_signature, *global);
    return sig;
}

Result<Signature> parse_signature(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    if (!text) return fail_msg("the signature is not valid base64");
    return parse_signature_text(*text);
}

bool signs(const PublicKey& key, const Signature& sig, std::string_view data) {
    // A key id mismatch returns false without any signature check.
    if (sodium_init() < 0 || sig.key_id != key.key_id) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* message = bytes;
    unsigned long long message_length = data.size();
    if (sig.prehashed) {
        static_assert(crypto_generichash_BYTES_MAX == 64);
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        message = digest.data();
        message_length = digest.size();
    }
    return crypto_sign_verify_detached(sig.signature.data(), message, message_length, key.key.data()) == 0;
}

Status verify_comment(const PublicKey& key, const Signature& sig) {
    if (sodium_init() < 0) return fail_msg("the signature check could not start (libsodium failed to initialise)");
    if (sig.key_id != key.key_id) {
        return fail_msg(fmt::format("the signature was made with another key (key id {}, expected {})",
                                    key_id_text(sig.key_id), key_id_text(key.key_id)));
    }
    // The message the global signature covers is the 64 signature bytes followed directly by the
    // trusted comment text.
    std::string signed_text(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_text += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key.key.data()) != 0) {
        return fail_msg("the signature's trusted comment was altered");
    }
    return {};
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data, std::string_view what) {
    // Key and comment first: "another key" says more than "does not match".
    if (auto comment = verify_comment(key, sig); !comment) return comment;
    if (!signs(key, sig, data)) return fail_msg(fmt::format("the signature does not match {}", what));
    return {};
}

std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    while (true) {
        auto tab = comment.find('\t');
        std::string_view part = comment.substr(0, tab);
        // The length test keeps part[name.size()] in range and demands a colon right after the
        // name, so "file" does not match "filename:x"; "a:1\tfile:x" with name "file" yields "x",
        // and "file:" yields an empty value.
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == ':') {
            return part.substr(name.size() + 1);
        }
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace kivpatch::minisign
