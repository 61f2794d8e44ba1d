/*
 * Suggests the name a user probably meant: closest_name scores each candidate with the edit
 * distance from `edits` and keeps the nearest one within a limit that grows with the typed length.
 */
#include "spelling.hpp"

#include <algorithm>
#include <vector>

namespace kivpatch::cli {
namespace {

// Levenshtein distance, one row at a time.
std::size_t edits(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // row[j] becomes the distance between the first i characters of `a` and the first j of
            // `b`. `diagonal` carries the previous row's value at j-1, which the substitution case
            // needs.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::string> closest_name(std::string_view typed, std::span<const std::string> names) {
    // Examples: 4 characters allow 1 edit, 7 allow 2 (max of 2 and 7/3), and 12 allow 4.
    const std::size_t limit = std::max<std::size_t>(typed.size() >= 6 ? 2 : 1, typed.size() / 3);
    std::optional<std::string> best;
    // Starting one past the limit means only names within the limit are ever accepted. The strict
    // < checks then keep the first name on a tie.
    std::size_t best_edits = limit + 1;
    for (const auto& name : names) {
        // Lengths alone can rule a name out without the quadratic work.
        const std::size_t apart = name.size() > typed.size() ? name.size() - typed.size() : typed.size() - name.size();
        // The length difference is a lower bound on the edit distance, so such a name cannot beat
        // the current best.
        if (apart >= best_edits) continue;
        if (const std::size_t n = edits(typed, name); n < best_edits) {
            best_edits = n;
            best = name;
        }
    }
    return best;
}

}  // namespace kivpatch::cli
