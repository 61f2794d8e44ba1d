#include <blake3.h>

#include <array>

#include "kivpatch/kivpatch.hpp"
#include "kivpatch/util/hex.hpp"

namespace kivpatch {

std::string hash_hex(std::span<const std::byte> bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    return util::to_hex(out);
}

std::string hash_hex(std::string_view bytes) {
    return hash_hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

bool is_digest_text(std::string_view text) {
    static constexpr auto lower_hex = [] {
        std::array<bool, 256> table{};
        for (char c : std::string_view("0123456789abcdef")) table[static_cast<unsigned char>(c)] = true;
        return table;
    }();
    if (text.size() != 64) return false;
    bool ok = true;
    for (char c : text) ok &= lower_hex[static_cast<unsigned char>(c)];
    return ok;
}

}  // namespace kivpatch
