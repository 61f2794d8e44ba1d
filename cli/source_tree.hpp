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
    std::filesystem::path full;   // where to read it
    bool exec = false;            // the owner may execute it
};

// Every regular file below `root`, sorted by `path` (byte order).
// Fails with the system error under "reading {dir}", or with a message of
// its own for a symbolic link, a special file, a name that is not UTF-8 or
// not a safe relative path, or the installer's own ".kiv" directory.
Result<std::vector<SourceFile>> list_source(const std::filesystem::path& root);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_utf8(std::string_view text);

}  // namespace kivpatch::cli
