#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch {

// Digest text: BLAKE3 (unkeyed, 32 bytes) as 64 lowercase hex characters.
// Cannot fail.
std::string hash_hex(std::span<const std::byte> bytes);
std::string hash_hex(std::string_view bytes);

// True when `text` is a digest text: exactly 64 lowercase hex characters.
bool is_digest_text(std::string_view text);

// BLAKE3 over bytes that arrive in pieces; `hex()` gives the same digest
// text as hash_hex over all of them. Holds its state inline (no allocation),
// so one per chunk or per file costs nothing; BLAKE3 itself stays out of
// this header.
class Hasher {
public:
    Hasher();
    Hasher(const Hasher&) = default;
    Hasher& operator=(const Hasher&) = default;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    // The digest of everything given so far; more may still follow.
    std::string hex() const;
    // Starts again, as if new.
    void reset();

private:
    alignas(8) unsigned char state_[1912];
};

}  // namespace kivpatch
