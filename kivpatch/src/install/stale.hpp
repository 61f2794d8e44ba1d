#pragma once

// Which files of a release are not current: the part of planning that a
// quick check shares, written once for a full `Manifest` and for a
// chunkless `Listing`.

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/blocked_range.h>

#include "install/matching.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/listing.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/util/parallel.hpp"

namespace kivpatch::install::detail {

inline std::size_t file_count(const Manifest& manifest) { return manifest.files.size(); }
inline Wanted file_at(const Manifest& manifest, std::size_t i) {
    const auto& file = manifest.files[i];
    return {file.path, file.size, file.hash};
}
inline std::size_t file_count(const Listing& listing) { return listing.size(); }
inline Wanted file_at(const Listing& listing, std::size_t i) {
    auto file = listing[i];
    return {file.path, file.size, file.hash};
}

// A list's files by path, first occurrence winning: open addressing over
// indices, a few bytes per file where a node-based map costs tens.
template <class List>
class PathTable {
public:
    explicit PathTable(const List& list) : list_(&list) {
        std::size_t count = file_count(list);
        slots_.assign(std::bit_ceil(count * 2 + 2), 0);
        mask_ = slots_.size() - 1;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t slot = probe(file_at(list, i).path);
            if (slots_[slot] == 0) slots_[slot] = static_cast<std::uint32_t>(i + 1);
        }
    }
    // The index of the first file at `path`, or -1.
    std::ptrdiff_t find(std::string_view path) const {
        auto index = slots_[probe(path)];
        return static_cast<std::ptrdiff_t>(index) - 1;
    }

private:
    // The slot holding `path`, or the empty slot where it would go.
    std::size_t probe(std::string_view path) const {
        std::size_t slot = std::hash<std::string_view>{}(path) & mask_;
        while (slots_[slot] != 0 && file_at(*list_, slots_[slot] - 1).path != path) slot = (slot + 1) & mask_;
        return slot;
    }

    const List* list_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
};

// The indices of the latest files that are not current. `same_as_recorded(i)`
// tells whether the record's entry for file i's path carries its digest;
// a quick check needs it, a full one (`full`) digests instead and reports
// "checking" per file.
template <class List, class SameAsRecorded>
std::vector<std::size_t> stale_files(const TreeDir* root, const List& latest, bool full,
                                     const SameAsRecorded& same_as_recorded, const ProgressFn& progress) {
    const std::size_t count = file_count(latest);
    std::uint64_t total = 0;
    if (full) {
        for (std::size_t i = 0; i < count; ++i) total += file_at(latest, i).size;
    }
    std::atomic<std::uint64_t> done{0};

    std::optional<RealDirs> dirs;
    if (!full && root != nullptr) {
        dirs.emplace(*root);
        for (std::size_t i = 0; i < count; ++i) dirs->add(file_at(latest, i).path);
    }

    std::vector<std::uint8_t> stale(count, 0);
    util::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const Wanted entry = file_at(latest, i);
            const Recorded recorded = !full && same_as_recorded(i) ? Recorded::same : Recorded::other_or_none;
            std::uint64_t digested = 0;
            stale[i] = file_matches(root, entry, recorded, full ? Mode::full : Mode::quick, dirs ? &*dirs : nullptr,
                                    &digested)
                           ? 0
                           : 1;
            if (full) {
                auto before = done.fetch_add(entry.size, std::memory_order_relaxed);
                if (progress) {
                    progress({.phase = Phase::checking, .done = before + entry.size, .total = total, .actual = digested});
                }
            }
        }
    });

    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < count; ++i) {
        if (stale[i] != 0) result.push_back(i);
    }
    return result;
}

}  // namespace kivpatch::install::detail
