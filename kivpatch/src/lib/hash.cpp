#include <blake3.h>

#include <array>
#include <new>

#include "kivpatch/hash.hpp"
#include "kivpatch/util/hex.hpp"

namespace kivpatch {
namespace {

// The state buffer is sized for this BLAKE3; another version with a larger
// state would fail here rather than overrun it.
template <class State>
blake3_hasher* as_hasher(State& state) {
    static_assert(sizeof(blake3_hasher) <= sizeof(State) && alignof(blake3_hasher) <= 8);
    return std::launder(reinterpret_cast<blake3_hasher*>(state));
}

// BLAKE3 detects the CPU's features on its first compression and caches
// them in a plain global, so workers hashing for the first time at once
// race on it. One small hash under a static guard settles it before any
// hasher is handed out.
void detect_cpu_features_once() {
    static const bool detected = [] {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
        return true;
    }();
    (void)detected;
}

}  // namespace

Hasher::Hasher() {
    detect_cpu_features_once();
    blake3_hasher_init(new (state_) blake3_hasher);
}

void Hasher::update(std::span<const std::byte> bytes) { blake3_hasher_update(as_hasher(state_), bytes.data(), bytes.size()); }

void Hasher::update(std::string_view bytes) { blake3_hasher_update(as_hasher(state_), bytes.data(), bytes.size()); }

std::string Hasher::hex() const {
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(std::launder(reinterpret_cast<const blake3_hasher*>(state_)), out, BLAKE3_OUT_LEN);
    return util::to_hex(out);
}

void Hasher::reset() { blake3_hasher_reset(as_hasher(state_)); }

std::string hash_hex(std::span<const std::byte> bytes) {
    Hasher hasher;
    hasher.update(bytes);
    return hasher.hex();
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
