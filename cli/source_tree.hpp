#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// One regular file of a release's source directory.
struct SourceFile {
    std::string path;             // relative, "/" separators
    std::filesystem::path full;   // where to read it: a link's resolved target
    bool exec = false;            // the owner may execute it
    std::uint64_t size = 0;       // as listed; what is read may differ
};

// What a symbolic link in the source directory becomes. `follow`: a link
// that resolves to a regular file inside the tree is published as that
// file (its chunks are the target's, so it costs nothing in the store).
// `refuse`: every link is refused.
enum class Links { follow, refuse };

// Every regular file below `root`, sorted by `path` (byte order).
// Fails with the system error under "reading {dir}", or with a message of
// its own for a special file, a name that is not UTF-8 or not a safe
// relative path, or the installer's own ".kiv" directory. Links that
// cannot be published (leaving the tree, dangling, looping, naming a
// directory; any link under Links::refuse) are all named in one error.
Result<std::vector<SourceFile>> list_source(const std::filesystem::path& root, Links links);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_utf8(std::string_view text);

}  // namespace kivpatch::cli
