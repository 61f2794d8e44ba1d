#include "cutter.hpp"

#include <fcntl.h>

#include <cstring>

#include <fmt/format.h>

namespace kivpatch::cli {
namespace {

constexpr std::size_t read_block = 4u << 20;
// Files up to this size are read whole by the parallel stage, many to a
// token: per file, the cost is then the open, one read and the object,
// spread over both cores, rather than a trip through the pipeline.
constexpr std::uint64_t whole_file_limit = 1u << 20;
// A run of small files is cut off by bytes, so a token holds about as much
// work whatever the files' sizes.
constexpr std::uint64_t run_bytes = 1u << 20;
constexpr std::size_t run_files = 1024;

}  // namespace

Cutter::Cutter(const std::vector<SourceFile>& files, const ChunkerParams& params)
    : files_(files), params_(params), window_(params.max + read_block) {}

Result<std::unique_ptr<Piece>> Cutter::next() {
    if (!fd_) {
        if (next_file_ == files_.size()) return nullptr;
        if (files_[next_file_].size <= whole_file_limit) return small_run();
        if (auto opened = open_file(next_file_++); !opened) return fail(std::move(opened).error());
    }
    if (auto filled = fill(); !filled) return fail(std::move(filled).error());

    auto piece = std::make_unique<Piece>();
    piece->file = current_;
    const std::span<const unsigned char> available(window_.data() + begin_, end_ - begin_);
    if (available.empty()) {
        piece->has_chunk = false;
    } else {
        const std::size_t cut = next_cut(params_, available);
        piece->bytes.assign(available.begin(), available.begin() + static_cast<std::ptrdiff_t>(cut));
        begin_ += cut;
    }
    // `fill` keeps more than `max` bytes ahead until the end of the
    // file, so an empty window after a cut means the file is done.
    if (eof_ && begin_ == end_) {
        piece->ends_file = true;
        fd_.reset();
    }
    return piece;
}

std::unique_ptr<Piece> Cutter::small_run() {
    auto piece = std::make_unique<Piece>();
    std::uint64_t bytes = 0;
    while (next_file_ < files_.size() && files_[next_file_].size <= whole_file_limit && bytes < run_bytes &&
           piece->whole.size() < run_files) {
        bytes += files_[next_file_].size;
        piece->whole.push_back({.file = next_file_++});
    }
    return piece;
}

Status Cutter::open_file(std::size_t index) {
    current_ = index;
    auto fd = util::open_file(files_[index].full, O_RDONLY | O_NOFOLLOW);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("reading {}", current_path())));
    fd_ = std::move(*fd);
    begin_ = end_ = 0;
    eof_ = false;
    return {};
}

Status Cutter::fill() {
    while (!eof_ && end_ - begin_ <= params_.max) {
        if (window_.size() - end_ < read_block) {
            std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const std::span<char> free(reinterpret_cast<char*>(window_.data()) + end_, window_.size() - end_);
        auto got = util::read_some(fd_.get(), free);
        if (!got) return fail(std::move(got.error()).context(fmt::format("reading {}", current_path())));
        if (*got == 0) eof_ = true;
        end_ += *got;
    }
    return {};
}

Status read_small_file(const std::filesystem::path& path, std::uint64_t listed, std::vector<unsigned char>& into) {
    auto fd = util::open_file(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return fail(std::move(fd).error());
    // One byte over the listed size, so a file that did not grow is read
    // in one go and then meets its end.
    std::size_t end = 0;
    into.resize(static_cast<std::size_t>(listed) + 1);
    for (;;) {
        if (end == into.size()) into.resize(into.size() * 2);
        auto got = util::read_some(fd->get(), std::span(reinterpret_cast<char*>(into.data()) + end, into.size() - end));
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        end += *got;
    }
    into.resize(end);
    return {};
}

}  // namespace kivpatch::cli
