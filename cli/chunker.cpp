#include "chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "byte_table.hpp"

namespace kivpatch::cli {
namespace {

// The gear table comes from a fixed seed: changing it would move every cut
// point and undo the sharing between releases published before and after.
constexpr std::array<std::uint64_t, 256> gear = byte_table(0x4b69765761726465ull);

// The top bits of the rolling value depend on the last few dozen bytes;
// the low bits only on the last few, so masks take the top ones.
constexpr std::uint64_t top_bits(unsigned count) {
    return count == 0 ? 0 : ~std::uint64_t{0} << (64 - count);
}

}  // namespace

Result<Chunking> parse_chunking(std::string_view text) {
    if (text == "cdc") return Chunking::cdc;
    if (text == "fixed") return Chunking::fixed;
    return fail_msg(fmt::format("--chunking must be 'cdc' or 'fixed', not '{}'", text));
}

Result<ChunkerParams> chunker_params(Chunking kind, std::size_t size) {
    ChunkerParams params;
    params.kind = kind;
    if (kind == Chunking::fixed) {
        if (size < 1 || size > max_fixed_chunk_size)
            return fail_msg(fmt::format("--chunk-size for fixed chunking must be 1 to {} bytes, not {}",
                                        max_fixed_chunk_size, size));
        params.min = params.avg = params.max = size;
        return params;
    }
    if (size < min_cdc_average || size > max_cdc_average)
        return fail_msg(fmt::format("--chunk-size for cdc chunking (the average) must be {} to {} bytes, not {}",
                                    min_cdc_average, max_cdc_average, size));
    const unsigned bits = std::bit_width(size) - 1;  // log2, rounded down
    params.min = size / 4;
    params.avg = size;
    params.max = size * 4;
    // Normalised chunking: harder to cut before the average, easier after,
    // which narrows the spread of sizes around it.
    params.mask_small = top_bits(bits + 2);
    params.mask_large = top_bits(bits - 2);
    return params;
}

std::size_t next_cut(const ChunkerParams& params, std::span<const unsigned char> data) {
    const std::size_t length = std::min(data.size(), params.max);
    if (params.kind == Chunking::fixed || length <= params.min) return length;

    const std::size_t normal = std::min(length, params.avg);
    std::uint64_t value = 0;
    std::size_t i = params.min;
    for (; i < normal; ++i) {
        value = (value << 1) + gear[data[i]];
        if ((value & params.mask_small) == 0) return i + 1;
    }
    for (; i < length; ++i) {
        value = (value << 1) + gear[data[i]];
        if ((value & params.mask_large) == 0) return i + 1;
    }
    return length;
}

}  // namespace kivpatch::cli
