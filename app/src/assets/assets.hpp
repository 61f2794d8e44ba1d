#pragma once

// The page's files, compiled into the launcher (brotli-compressed), and
// the rules by which the shell serves them.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kiv::assets {

struct Asset {
    std::string_view path;                       // absolute: "/index.html"
    std::span<const unsigned char> brotli;       // the file, compressed
    std::size_t size;                            // the file's length
    std::span<const std::string_view> script_hashes;  // CSP hash sources (HTML files)
};

// The table generated at build time. Cannot fail.
std::span<const Asset> embedded_assets();
// The window icon: 32 × 32 RGBA pixels, row by row. Cannot fail.
std::span<const unsigned char> window_icon_rgba();

// The asset that answers a request for `path`: a leading "/" stripped and
// "" taken as "index.html", then the path itself, else "index.html" (so a
// stray link shows the page). Null only when the table holds neither.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The MIME type for a file name by its extension, for the kinds the page
// is made of (.html, .js, .css, .woff2, .txt); any other is
// "application/octet-stream". Cannot fail.
std::string_view content_type(std::string_view path);

// The asset's original bytes. Fails when the compressed data is damaged
// or does not decompress to the recorded length.
kivpatch::Result<std::string> decompress(const Asset& asset);

// `policy` with `hash_sources` added to its script-src directive; a
// script-src is created (holding 'self') when the policy has none, and
// 'self' is kept in a directive that lacks it. Cannot fail.
std::string policy_with_scripts(std::string_view policy, std::span<const std::string_view> hash_sources);

}  // namespace kiv::assets
