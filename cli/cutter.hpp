#pragma once

// The source files read in pieces for packing: large files one after
// another, cut into chunks as they are read; small files in runs, each to
// be read whole by whichever thread packs it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chunker.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/util/file.hpp"
#include "source_tree.hpp"

namespace kivpatch::cli {

// A small file read and packed whole in the parallel stage.
struct WholeFile {
    std::size_t file = 0;
    std::vector<Chunk> chunks;
    std::uint64_t size = 0;
    std::string hash;
    std::uint64_t new_objects = 0;
    std::uint64_t new_packed = 0;
};

// One token of the pipeline: either one cut of a large file or a run of
// small files. A large file of length 0 still sends one piece, without a
// chunk, so every file is closed.
struct Piece {
    std::size_t file = 0;
    std::vector<unsigned char> bytes;
    bool has_chunk = true;
    bool ends_file = false;
    std::string hash;
    std::uint32_t packed = 0;
    bool fresh = false;
    std::vector<WholeFile> whole;  // when not empty, the piece is this run
};

// Reads the large files one after another and cuts them; the cut points of
// a file depend on all its earlier bytes, so this runs on one thread at a
// time. Small files only pass through it as runs.
class Cutter {
public:
    Cutter(const std::vector<SourceFile>& files, const ChunkerParams& params);

    // The next piece, or null at the end. Fails with the system error under
    // "reading {file}".
    Result<std::unique_ptr<Piece>> next();

private:
    std::unique_ptr<Piece> small_run();
    Status open_file(std::size_t index);
    Status fill();
    std::string current_path() const { return files_[current_].full.string(); }

    const std::vector<SourceFile>& files_;
    const ChunkerParams& params_;
    std::vector<unsigned char> window_;
    std::size_t next_file_ = 0;
    std::size_t current_ = 0;
    util::Fd fd_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// Reads the file at `path` whole into `into`, to its end whatever its
// `listed` size. Fails with the system error.
Status read_small_file(const std::filesystem::path& path, std::uint64_t listed, std::vector<unsigned char>& into);

}  // namespace kivpatch::cli
