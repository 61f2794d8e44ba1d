#pragma once

// Internal pieces of the per-file comparison, shared by planning.

#include <string>
#include <string_view>
#include <unordered_map>

#include "install/tree.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::install::detail {

// Which directories on the way to a manifest's files are real directories
// below the root (no link, no file), each looked at once however many
// files it holds, so a quick check costs one stat per file.
class RealDirs {
public:
    RealDirs(const TreeDir& root, const Manifest& manifest);
    // Whether every directory on the way to `path` is real.
    bool on_the_way(std::string_view path) const;

private:
    std::unordered_map<std::string_view, bool> real_;
};

// Whether the file at `entry.path` below `root` is current. Only a regular
// file reached without following a link can be: a link standing at the
// path, or on the way to it, makes the file not current, so the update
// replaces it. `root` null (no install directory) means nothing is current.
// `recorded` is the install record's first entry with the same path (null
// when there is no record or it lacks the path); Mode::quick cannot call a
// file current without it. `dirs`, when given, must be built for a
// manifest holding `entry`. `digested`, when given, receives the bytes
// read to decide (0 unless the file's content was digested).
bool file_matches(const TreeDir* root, const FileEntry& entry, const FileEntry* recorded, Mode mode,
                  const RealDirs* dirs = nullptr, std::uint64_t* digested = nullptr);

// Digest text of everything from the descriptor's position to its end.
// Fails with the system error, no context.
Result<std::string> hash_fd(int fd);

// The record's entries by path, first occurrence winning.
using PathIndex = std::unordered_map<std::string_view, const FileEntry*>;
PathIndex index_by_path(const Manifest& manifest);

}  // namespace kivpatch::install::detail
