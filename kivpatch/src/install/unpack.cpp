#include "install/unpack.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kivpatch/hash.hpp"

namespace kivpatch::install::detail {

Unpacker::Unpacker(ZSTD_DCtx* dctx, std::span<char> out, std::uint64_t size, std::uint64_t packed,
                   std::span<const char> prefix)
    : dctx_(dctx), out_(out), size_(size), packed_(packed) {
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    // Referenced, not copied, and for this one frame only.
    if (!prefix.empty()) ZSTD_DCtx_refPrefix(dctx_, prefix.data(), prefix.size());
}

Status Unpacker::take(std::string_view piece, const Emit& emit) {
    // Nothing is left to flush after a piece (the loop below drains the
    // buffer), and zstd counts calls with no input towards a "no forward
    // progress" error: a run of empty pieces would fail a good object.
    if (piece.empty()) return {};
    // A body that runs past the object (endless skippable frames, say) is
    // not worth reading on.
    if (piece.size() > packed_ - received_) {
        overran_ = true;
        return fail_msg(fmt::format("longer than its packed size of {} bytes", packed_));
    }
    received_ += piece.size();
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        const std::size_t read_before = in.pos;
        const std::size_t hint = ZSTD_decompressStream(dctx_, &out, &in);
        if (ZSTD_isError(hint)) return fail_msg(ZSTD_getErrorName(hint));
        // A call that neither read nor wrote says nothing of the frame: once
        // a frame has ended, a call made only to drain a full buffer hints
        // at the header of a next frame that never comes.
        if (in.pos > read_before || out.pos > 0) frame_open_ = hint;
        if (out.pos > 0) {
            if (out.pos > size_ - written_) {
                overran_ = true;
                return fail_msg(fmt::format("decodes to more than its size of {} bytes", size_));
            }
            const std::uint64_t at = written_;
            written_ += out.pos;
            if (auto sent = emit(std::string_view(out_.data(), out.pos), at); !sent) return sent;
        }
        // A full buffer may leave more to flush; otherwise the piece is
        // done once it is all read.
        if (out.pos == out.size) continue;
        if (in.pos == in.size) return {};
    }
}

Result<Unpacked> unpack_whole(Unpacker& unpacker, std::string_view object, const Unpacker::Emit& write) {
    Hasher digest;
    std::optional<Error> local_failure;
    auto took = unpacker.take(object, [&](std::string_view bytes, std::uint64_t at) -> Status {
        digest.update(bytes);
        auto ok = write(bytes, at);
        if (!ok) local_failure = ok.error();
        return ok;
    });
    if (local_failure) return fail(std::move(*local_failure));
    return Unpacked{.took = std::move(took), .digest = digest.hex()};
}

}  // namespace kivpatch::install::detail
