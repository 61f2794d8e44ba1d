#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kivpatch/error.hpp"

namespace kivpatch::install::detail {

// Decodes one chunk object as it streams in, in pieces of any size: the
// object's bytes go in, the chunk's bytes come out in order through
// `emit`, through one fixed buffer whatever the chunk's size. The object
// may hold no more than `packed` bytes and decode to no more than `size`,
// so a small hostile object cannot make us read, write or hold more than
// the manifest allows.
class Unpacker {
public:
    // Receives decoded bytes and where they start in the chunk; a failure
    // stops the decode and is returned as is.
    using Emit = std::function<Status(std::string_view bytes, std::uint64_t at)>;

    // `dctx` is reset for this object; `out` is the buffer decoded bytes
    // pass through. With a `prefix` (a delta's base) the object's frame
    // decodes with it as its reference; the caller bounds `dctx`'s window.
    // All stay the caller's and must outlive the Unpacker.
    Unpacker(ZSTD_DCtx* dctx, std::span<char> out, std::uint64_t size, std::uint64_t packed,
             std::span<const char> prefix = {});

    // Feeds the next piece of the object. Fails with the decoder's text
    // when the bytes are not zstd, "longer than its packed size" or
    // "decodes to more than its size" past the limits (`overran` then
    // tells), or with `emit`'s own failure.
    Status take(std::string_view piece, const Emit& emit);

    // The object ended where a chunk may: its last frame complete and all
    // of `size` decoded. It may be shorter than `packed`: the digest of
    // what it made decides.
    bool complete() const { return frame_open_ == 0 && written_ == size_; }

    // The object broke one of the manifest's limits (rather than being
    // no zstd at all).
    bool overran() const { return overran_; }

    std::uint64_t written() const { return written_; }

private:
    ZSTD_DCtx* dctx_;
    std::span<char> out_;
    std::uint64_t size_;
    std::uint64_t packed_;
    std::uint64_t written_ = 0;
    std::uint64_t received_ = 0;
    // zstd's hint of what the open frame still needs: 0 once the last frame is complete.
    std::size_t frame_open_ = 1;
    bool overran_ = false;
};

// What decoding a whole object made: the decoder's verdict (as `take`'s)
// and the BLAKE3 digest of the bytes that came out.
struct Unpacked {
    Status took;
    std::string digest;
};

// Feeds `object`, held whole in memory, to `unpacker`, handing what comes
// out to `write` and digesting it on the way. Fails only with `write`'s
// failure (our own disk, which no other source can mend); a bad object
// is a verdict in `took`, with `complete` and `overran` to tell more.
Result<Unpacked> unpack_whole(Unpacker& unpacker, std::string_view object, const Unpacker::Emit& write);

}  // namespace kivpatch::install::detail
