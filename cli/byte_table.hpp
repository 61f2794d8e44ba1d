#pragma once

// A table of 256 well-mixed 64-bit values, one per byte value, for the
// rolling hashes over content (the cutter's gear, the delta bases'
// fingerprints). Made at compile time by splitmix64 from `seed`: the same
// seed gives the same table on every machine and in every release.

#include <array>
#include <cstdint>

namespace kivpatch::cli {

constexpr std::array<std::uint64_t, 256> byte_table(std::uint64_t seed) {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = seed;
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}

}  // namespace kivpatch::cli
