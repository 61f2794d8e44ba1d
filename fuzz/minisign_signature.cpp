// libFuzzer target: the minisign signature and public-key readers (both
// the file text and its base64), the check of whatever signature they
// accept against a fixed key, and the readers of its trusted comment.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kivpatch/minisign.hpp"
#include "kivpatch/release_stamp.hpp"
#include "self_update/signed_version.hpp"

namespace {

namespace minisign = kivpatch::minisign;

// A real public key (minisign -G), so that signatures naming its key id
// go on to the Ed25519 checks.
constexpr std::string_view public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUEzRTg1RDIyN0E0RDIzNgpSV1EyMHFRbjBvVSs2cERDWE1Na3BqWGtDd0p4dzcyUW9xRDZ0SkdwWG5qNzQxQUZSVm1iTis0Uwo=";

void check(const minisign::PublicKey& key, const minisign::Signature& sig, std::string_view text) {
    (void)kiv::self_update::signed_version(sig);
    if (auto stamp = kivpatch::manifest::read_release_stamp(sig.trusted_comment)) {
        // What the reader accepts, the writer writes back to the same stamp.
        auto again = kivpatch::manifest::release_comment(*stamp);
        if (again && kivpatch::manifest::read_release_stamp(*again) != stamp) __builtin_trap();
    }
    (void)minisign::verify(key, sig, text, "the input");
    (void)minisign::verify_comment(key, sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto key = minisign::parse_public_key(public_key);
    if (!key) __builtin_trap();
    (void)minisign::parse_public_key(text);
    (void)minisign::parse_public_key_text(text);
    if (auto sig = minisign::parse_signature(text)) check(*key, *sig, text);
    if (auto sig = minisign::parse_signature_text(text)) check(*key, *sig, text);
    // The trusted comment reader on its own, with every byte in reach.
    (void)kivpatch::manifest::read_release_stamp(text);
    return 0;
}
