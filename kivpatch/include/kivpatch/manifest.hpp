#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivpatch/error.hpp"

namespace kivpatch::manifest {

// The folder of an install that holds the installer's own files (the
// record, staging): no release may place a file or its launch there.
inline constexpr std::string_view reserved_dir = ".kiv";

// One piece of file content, named by the digest of its uncompressed bytes.
struct Chunk {
    std::string hash;
    std::uint32_t size = 0;
    std::uint32_t packed = 0;

    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// One file of a release; its content is its chunks in order.
struct FileEntry {
    std::string path;
    std::uint64_t size = 0;
    std::string hash;
    bool exec = false;
    std::vector<Chunk> chunks;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One release: the server's latest manifest and the install record alike.
struct Manifest {
    std::string version;
    std::string platform;
    std::string launch;
    std::vector<FileEntry> files;
    // The minisign signature text the manifest arrived with, once the
    // Installer has checked it against its content key; empty when no key
    // is configured. Not part of the manifest's bytes: parse never sets it
    // and to_bytes leaves it out.
    std::string signature;

    // Reads and parses a manifest file.
    // Fails with "reading {path}" over the system error, or
    // "parsing {path}" over the reader's message.
    static Result<Manifest> load(const std::filesystem::path& path);

    // Parses a manifest document by the strict reading rules, which also
    // refuse what could not be installed: a file or launch path in the
    // engine's own directory, a file whose size is not the sum of its
    // chunk sizes, a file or chunk digest that is not digest text, a chunk
    // object larger than a download takes, a path listed twice or both as
    // a file and as a folder of another, and a launch path that names no
    // file of the release. The error is the reader's own message, naming
    // the field; callers add the "parsing {}" context.
    static Result<Manifest> parse(std::string_view bytes);
    // As parse, on a buffer the caller gives up: it is grown by the
    // reader's padding rather than copied, which on a large manifest
    // spares a second copy for the length of the parse. Its content
    // afterwards is unspecified.
    static Result<Manifest> parse_buffer(std::string& bytes);

    // Compact JSON in declaration order; "exec" only when set. Cannot fail.
    std::string to_bytes() const;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// What parse_buffer grows its buffer by: reserved beforehand, it spares a
// copy of the document.
inline constexpr std::size_t parse_padding = 64;

// True when `path` is a safe relative path inside an install directory:
// not empty or absolute, no empty, "." or ".." component, no NUL or "\\".
bool is_safe_relative_path(std::string_view path);

// True when `path` lies in the engine's own directory of an install (its
// first component is exactly ".kiv"), where no release file may go.
bool is_engine_path(std::string_view path);

}  // namespace kivpatch::manifest

namespace kivpatch {
using manifest::Chunk;
using manifest::FileEntry;
using manifest::Manifest;
}  // namespace kivpatch
