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

}  // namespace kivpatch
