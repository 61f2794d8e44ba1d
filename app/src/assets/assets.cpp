/*
 * Serves the page's embedded files and its security policy. find_asset maps a request path to an
 * entry of the asset table and falls back to index.html. content_type picks a MIME type from the
 * extension of the path's last segment. decompress inflates an asset's brotli bytes into a buffer
 * of the recorded length. policy_with_scripts rewrites a policy string so that its script-src
 * directive carries the page's hash sources. The functions share no state, and each works only on
 * the table or strings it is given.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kiv::assets {
namespace {

constexpr std::string_view index_name = "index.html";

// Matches an entry one character longer than `rel` that ends with it, so for the table's absolute
// paths "app.js" finds "/app.js" but not "/x/app.js". The first match in table order wins.
const Asset* exact(std::span<const Asset> table, std::string_view rel) {
    for (const auto& asset : table) {
        if (asset.path.size() == rel.size() + 1 && asset.path.ends_with(rel)) return &asset;
    }
    return nullptr;
}

// Strips only spaces and tabs, the separators the policy parser splits on; other whitespace stays.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    // An empty path, left after stripping "/" from a request for the root, is looked up as
    // index.html.
    if (const Asset* asset = exact(table, path.empty() ? index_name : path)) return asset;
    // Any unmatched path such as "/missing" gets index.html, so the result is null only when that
    // entry is absent too.
    return exact(table, index_name);
}

std::string_view content_type(std::string_view path) {
    // The kinds of file the page is made of.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    }};
    // Only the last segment is tested, so "/a.css/x" has no known extension and falls through to
    // the default.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const auto& [ext, type] : types) {
        // The name must be longer than the extension, so a file named just ".js" gets
        // "application/octet-stream".
        if (name.size() > ext.size() && name.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

kivpatch::Result<std::string> decompress(const Asset& asset) {
    // The buffer holds exactly the recorded length. Output that is longer cannot succeed, and
    // output that is shorter is caught by the size comparison below.
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
        return kivpatch::fail_msg(fmt::format("the embedded file {} is damaged", asset.path));
    }
    return out;
}

// Splits on ';', trims each directive, drops empty ones and rejoins with "; ". With hash
// "'sha256-x'", "default-src 'self'; script-src 'unsafe-inline'" becomes "default-src 'self';
// script-src 'unsafe-inline' 'self' 'sha256-x'". Only the first script-src is extended.
std::string policy_with_scripts(std::string_view policy, std::span<const std::string_view> hash_sources) {
    std::vector<std::string> directives;
    bool extended = false;
    while (!policy.empty()) {
        auto semi = policy.find(';');
        auto directive = trim(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        if (directive.empty()) continue;
        std::string text(directive);
        // The directive name runs up to the first space or tab, or is the whole directive when it
        // has no sources.
        auto name = directive.substr(0, directive.find_first_of(" \t"));
        if (name == "script-src" && !extended) {
            // Token match: 'self' inside a longer source does not count.
            bool has_self = false;
            for (auto rest = directive.substr(name.size()); !rest.empty();) {
                rest = trim(rest);
                auto token = rest.substr(0, rest.find_first_of(" \t"));
                has_self = has_self || token == "'self'";
                rest.remove_prefix(token.size());
            }
            if (!has_self) text += " 'self'";
            for (auto source : hash_sources) text += fmt::format(" {}", source);
            extended = true;
        }
        directives.push_back(std::move(text));
    }
    // A policy without script-src gets one appended last, holding 'self' and the hash sources.
    if (!extended) {
        std::string text = "script-src 'self'";
        for (auto source : hash_sources) text += fmt::format(" {}", source);
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
    return out;
}

}  // namespace kiv::assets
