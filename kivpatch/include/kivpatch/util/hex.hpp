/*
 * Turns a byte span into lowercase hexadecimal text, two digits per byte.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivpatch::util {

// Lowercase hexadecimal text of `bytes`.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first, so byte 0xA7 becomes "a7".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return out;
}

}  // namespace kivpatch::util
