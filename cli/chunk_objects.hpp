#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kivpatch/error.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::cli {

// The chunk objects of one store as a publish finds and adds to them.
// Opening makes "chunks" and its 256 "xx" directories once and lists the
// objects already there, so a new object costs no lookup and no directory
// check of its own. Shareable between threads once open.
class ChunkObjects {
public:
    // Fails with the system error under "creating {dir}" or "reading {dir}".
    static Result<ChunkObjects> open(const std::filesystem::path& store);

    // Whether an object named `digest` was there when the store was opened.
    // Its bytes are not known to be right: a crash may have cut it short.
    bool listed(std::string_view digest) const;

    // Writes `object` as the object of `digest`, whole or not at all: it is
    // written under no name (or a temporary one) and only then given its
    // own, replacing whatever was there. Write-back is left to the kernel;
    // the caller flushes the file system before anything names the object.
    // Fails with the system error under "writing {path}".
    Status write(std::string_view digest, std::string_view object) const;

private:
    using Digest = std::array<std::uint8_t, 32>;

    ChunkObjects(std::filesystem::path chunks, util::Fd dir) : chunks_(std::move(chunks)), dir_(std::move(dir)) {}
    Status write_named(std::string_view digest, std::string_view object) const;

    std::filesystem::path chunks_;
    util::Fd dir_;                 // the "chunks" directory
    std::vector<Digest> listed_;   // sorted
};

}  // namespace kivpatch::cli
