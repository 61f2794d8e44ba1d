#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivpatch/error.hpp"
#include "kivpatch/util/file.hpp"

namespace kivpatch::cli {

// The chunk objects of one store as a publish finds and adds to them, at
// the paths of kivpatch/store.hpp. Opening makes the chunks' directory and
// its 256 "xx" directories once and lists the objects already there, so a
// new object costs no lookup and no directory check of its own. Shareable
// between threads once open; a Store opens it.
class ChunkObjects {
public:
    // Fails with the system error under "creating {dir}" or "reading {dir}".
    static Result<ChunkObjects> open(const std::filesystem::path& store);

    // Whether an object named `digest` was there when the store was opened.
    // Its bytes are not known to be right: a crash may have cut it short.
    bool listed(std::string_view digest) const;

    // The bytes of the object of `digest`, or nothing when there is none.
    // Fails with the system error under "reading {path}".
    Result<std::optional<std::string>> read(std::string_view digest) const;

    // Writes `object` as the object of `digest`, whole or not at all: it is
    // written under no name (or a temporary one) and only then given its
    // own, replacing whatever was there. Write-back is left to the kernel;
    // the caller flushes the file system before anything names the object.
    // Fails with the system error under "writing {path}".
    Status write(std::string_view digest, std::string_view object) const;

private:
    using Digest = std::array<std::uint8_t, 32>;

    ChunkObjects(std::filesystem::path store, util::Fd dir) : store_(std::move(store)), dir_(std::move(dir)) {}
    Status write_named(std::string_view digest, std::string_view object) const;

    std::filesystem::path store_;
    util::Fd dir_;                 // the store's directory
    std::vector<Digest> listed_;   // sorted
};

}  // namespace kivpatch::cli
