// libFuzzer target: the minisign signature and public-key readers, and
// the check of whatever signature they accept against a fixed key.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "self_update/minisign.hpp"

namespace {

// A real public key (minisign -G), so that signatures naming its key id
// go on to the Ed25519 checks.
constexpr std::string_view public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUEzRTg1RDIyN0E0RDIzNgpSV1EyMHFRbjBvVSs2cERDWE1Na3BqWGtDd0p4dzcyUW9xRDZ0SkdwWG5qNzQxQUZSVm1iTis0Uwo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto key = kiv::self_update::parse_public_key(public_key);
    if (!key) __builtin_trap();
    (void)kiv::self_update::parse_public_key(text);
    if (auto sig = kiv::self_update::parse_signature(text)) {
        (void)kiv::self_update::signed_version(*sig);
        (void)kiv::self_update::verify(*key, *sig, text);
    }
    return 0;
}
