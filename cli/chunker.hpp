#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

enum class Chunking { cdc, fixed };

// Where a file is cut into chunks. For `fixed` every chunk is `max` long
// (the last one shorter); for `cdc` cuts depend on the content only.
struct ChunkerParams {
    Chunking kind = Chunking::cdc;
    std::size_t min = 0;
    std::size_t avg = 0;
    std::size_t max = 0;
    // Hard cut points (cdc): the gear hash is checked against `mask_small`
    // before `avg` bytes and against the looser `mask_large` after.
    std::uint64_t mask_small = 0;
    std::uint64_t mask_large = 0;
};

inline constexpr std::size_t default_chunk_size = 1u << 20;  // 1 MiB
// Bounds keep every chunk object far below the installer's 64 MiB body limit.
inline constexpr std::size_t max_fixed_chunk_size = 32u << 20;
inline constexpr std::size_t min_cdc_average = 1u << 10;
inline constexpr std::size_t max_cdc_average = 8u << 20;

// "cdc" or "fixed". Fails with "--chunking must be 'cdc' or 'fixed', not '{text}'".
Result<Chunking> parse_chunking(std::string_view text);

// Parameters for `kind` with `size` as the chunk size (fixed) or the
// average (cdc, bounded by a quarter and four times the average).
// Fails with a message naming the allowed range when `size` is outside it.
Result<ChunkerParams> chunker_params(Chunking kind, std::size_t size);

// Length of the chunk that starts `data`. `data` holds at least `max`
// bytes, or else everything up to the end of the file. Never 0 unless
// `data` is empty. Cannot fail.
std::size_t next_cut(const ChunkerParams& params, std::span<const unsigned char> data);

}  // namespace kivpatch::cli
