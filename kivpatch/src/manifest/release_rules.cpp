#include "manifest/release_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace kivpatch::manifest::detail {
namespace {

// Byte order with "/" below every other byte (NUL never reaches here). In
// it a path is followed at once by the paths inside it: "a", "a/b", "a-b",
// where plain byte order would put "a-b" between the two.
bool before(std::string_view a, std::string_view b) {
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ib == b.end()) return false;
    if (ia == a.end()) return true;
    auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u; };
    return rank(*ia) < rank(*ib);
}

}  // namespace

std::optional<std::string> release_problem(std::span<const std::string_view> paths, std::string_view launch) {
    std::vector<std::uint32_t> order(paths.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ties by index, so a repeated path is reported at its second listing.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (before(paths[a], paths[b])) return true;
        if (before(paths[b], paths[a])) return false;
        return a < b;
    });
    for (std::size_t k = 1; k < order.size(); ++k) {
        std::uint32_t i = order[k - 1], j = order[k];
        std::string_view file = paths[i], next = paths[j];
        if (next == file) return fmt::format(R"(files[{}].path: "{}" is listed twice, first as files[{}])", j, next, i);
        // Two installs of one path, as a file and as a folder, cannot both
        // be: whichever went second would replace the other.
        if (next.size() > file.size() && next[file.size()] == '/' && next.starts_with(file)) {
            return fmt::format(R"(files[{}].path: "{}" lies inside "{}", which files[{}] makes a file)", j, next, file, i);
        }
    }
    auto at = std::lower_bound(order.begin(), order.end(), launch,
                               [&](std::uint32_t i, std::string_view key) { return before(paths[i], key); });
    if (at == order.end() || paths[*at] != launch) {
        return fmt::format(R"(launch: "{}" names no file of the release)", launch);
    }
    return std::nullopt;
}

}  // namespace kivpatch::manifest::detail
