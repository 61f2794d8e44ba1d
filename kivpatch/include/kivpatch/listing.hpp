#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::manifest {

// A release's files without their chunks, packed for a large release: the
// texts of every file in one arena, one small record per file. What a
// quick check needs of the install record and the latest manifest, at a
// fraction of a `Manifest`'s memory.
class Listing {
public:
    struct File {
        std::string_view path;  // followed by a NUL in the arena
        std::uint64_t size = 0;
        std::string_view hash;
        bool exec = false;
    };

    // Reads a manifest document by exactly the rules of Manifest::parse:
    // it accepts what that accepts, with the same files, and refuses what
    // that refuses with the same message. `bytes` is padded in place
    // (reserve parse_padding beyond it to spare a copy); the document in it
    // is only read, so resized back to its length it is as it was.
    static Result<Listing> parse_buffer(std::string& bytes);

    struct Head {
        std::string version;
        std::string platform;
        std::string launch;
    };
    // As parse_buffer, but handing each file to `each` with its index as it
    // is read, keeping none: for a caller that needs one pass over a large
    // document, not the document. Indices start at 0 and rise by one; they
    // may start at 0 again (the document read a second way after some
    // files), and then what `each` gathered before must be dropped. After a
    // refusal, what it gathered means nothing.
    static Result<Head> scan(std::string& bytes, const std::function<void(std::size_t, File)>& each);
    static Listing of(const Manifest& manifest);

    const std::string& version() const { return version_; }
    const std::string& platform() const { return platform_; }
    const std::string& launch() const { return launch_; }

    std::size_t size() const { return files_.size(); }
    File operator[](std::size_t index) const {
        const Entry& entry = files_[index];
        return {std::string_view(texts_).substr(entry.path_at, entry.path_length), entry.size,
                std::string_view(texts_).substr(entry.hash_at, entry.hash_length), entry.exec != 0};
    }

    friend bool operator==(const Listing&, const Listing&) = default;

private:
    struct Entry {
        std::uint64_t size = 0;
        std::uint32_t path_at = 0;
        std::uint32_t hash_at = 0;
        std::uint32_t path_length = 0;
        std::uint32_t hash_length : 31 = 0;
        std::uint32_t exec : 1 = 0;

        friend bool operator==(const Entry&, const Entry&) = default;
    };
    friend class ListingBuilder;

    std::string version_;
    std::string platform_;
    std::string launch_;
    std::vector<Entry> files_;
    std::string texts_;
};

}  // namespace kivpatch::manifest

namespace kivpatch {
using manifest::Listing;
}  // namespace kivpatch
