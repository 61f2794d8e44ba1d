// libFuzzer target: the chunk decoder on objects made by the real zstd
// encoder. The fuzzer's bytes pick a chunk's shape (random bytes, zero runs
// of random lengths at random offsets, a size at a decode buffer's
// boundary ±1), how it is compressed (level 1-19, one or several frames,
// skippable frames between them) and how the object arrives (pieces of
// random sizes); the decoder must give back exactly the chunk and say it
// is complete. Then the same object, damaged, must never make it write
// more than the chunk's size, nor out of order.

#include <fuzzer/FuzzedDataProvider.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "install/unpack.hpp"

namespace {

using kivpatch::install::detail::Unpacker;

// What the engine decodes through.
constexpr std::size_t engine_buffer = 1 << 20;

std::string make_chunk(FuzzedDataProvider& in) {
    std::size_t size = 0;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: size = in.ConsumeIntegralInRange<std::size_t>(0, 4096); break;
    case 1: size = in.ConsumeIntegralInRange<std::size_t>(0, 256 * 1024); break;
    default:
        // Around the end of the first or second full buffer.
        size = in.ConsumeIntegralInRange<std::size_t>(1, 2) * engine_buffer + in.ConsumeIntegralInRange(-1, 1);
        break;
    }
    // A generator seeded by the input stands in for the bulk of the bytes:
    // the fuzzer's own bytes are too few to fill a megabyte.
    std::mt19937_64 random(in.ConsumeIntegral<std::uint64_t>());
    std::string chunk(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(chunk.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    const int runs = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < runs && size > 0; ++i) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, size - 1);
        const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, size - at);
        chunk.replace(at, length, length, '\0');
    }
    return chunk;
}

void add_skippable(FuzzedDataProvider& in, std::string& object) {
    const std::uint32_t magic = 0x184D2A50u + in.ConsumeIntegralInRange<std::uint32_t>(0, 15);
    const std::string content = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 64));
    const auto length = static_cast<std::uint32_t>(content.size());
    for (std::uint32_t word : {magic, length})
        for (int shift = 0; shift < 32; shift += 8) object.push_back(static_cast<char>(word >> shift));
    object += content;
}

std::string compress(FuzzedDataProvider& in, std::string_view chunk) {
    int level = in.ConsumeIntegralInRange(1, 19);
    // The high levels are slow on a megabyte; small chunks try them all.
    if (chunk.size() > 64 * 1024 && level > 6) level = 6;
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, in.ConsumeBool());
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, in.ConsumeBool());

    std::string object;
    const int frames = in.ConsumeIntegralInRange(1, 4);
    std::size_t done = 0;
    for (int i = 0; i < frames; ++i) {
        if (in.ConsumeIntegralInRange(0, 3) == 0) add_skippable(in, object);
        const std::size_t left = chunk.size() - done;
        const std::size_t take = i + 1 == frames ? left : in.ConsumeIntegralInRange<std::size_t>(0, left);
        std::string frame(ZSTD_compressBound(take), '\0');
        const std::size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), chunk.data() + done, take);
        if (ZSTD_isError(n)) __builtin_trap();
        object.append(frame.data(), n);
        done += take;
    }
    if (in.ConsumeIntegralInRange(0, 3) == 0) add_skippable(in, object);
    return object;
}

struct Outcome {
    bool ok = true;
    bool complete = false;
    std::string out;
};

// Feeds `object` in pieces of sizes drawn from `in`, recording what comes
// out and trapping at once on a write out of order or past `size`.
Outcome decode(FuzzedDataProvider& in, std::string_view object, std::uint64_t size, std::span<char> buffer,
               ZSTD_DCtx* dctx) {
    Outcome result;
    Unpacker unpacker(dctx, buffer, size, object.size());
    const Unpacker::Emit keep = [&](std::string_view bytes, std::uint64_t at) -> kivpatch::Status {
        if (at != result.out.size() || result.out.size() + bytes.size() > size) __builtin_trap();
        result.out.append(bytes);
        return {};
    };
    std::size_t at = 0;
    const std::size_t most = in.ConsumeBool() ? 16 : object.size() + 1;
    while (at < object.size()) {
        std::size_t piece = std::min(object.size() - at, in.ConsumeIntegralInRange<std::size_t>(0, most));
        // Empty pieces are fair, but once the input runs dry they would
        // come forever.
        if (in.remaining_bytes() == 0) piece = object.size() - at;
        if (!unpacker.take(object.substr(at, piece), keep)) {
            result.ok = false;
            break;
        }
        at += piece;
    }
    if (unpacker.written() != result.out.size() || unpacker.written() > size) __builtin_trap();
    result.complete = unpacker.complete();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string chunk = make_chunk(in);
    std::string object = compress(in, chunk);

    // The engine's own buffer, or a small one that fills many times over.
    static const std::unique_ptr<char[]> storage(new char[engine_buffer]);
    const std::size_t buffer_size = in.ConsumeBool() ? engine_buffer : in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    const std::span<char> buffer(storage.get(), buffer_size);
    static const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);

    const Outcome clean = decode(in, object, chunk.size(), buffer, dctx.get());
    if (!clean.ok || !clean.complete || clean.out != chunk) __builtin_trap();

    // Damage: flipped bytes, a cut, or bytes added at the end.
    if (object.empty()) return 0;
    const int flips = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < flips; ++i)
        object[in.ConsumeIntegralInRange<std::size_t>(0, object.size() - 1)] ^= static_cast<char>(in.ConsumeIntegralInRange(1, 255));
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: object.resize(in.ConsumeIntegralInRange<std::size_t>(0, object.size())); break;
    case 1: object += in.ConsumeBytesAsString(in.ConsumeIntegralInRange(1, 64)); break;
    default: break;
    }
    // A smaller size than the chunk's, as a lying manifest would give.
    const std::uint64_t claimed = in.ConsumeBool() ? chunk.size() : in.ConsumeIntegralInRange<std::size_t>(0, chunk.size());
    const Outcome damaged = decode(in, object, claimed, buffer, dctx.get());
    if (damaged.out.size() > claimed) __builtin_trap();
    return 0;
}
