/*
 * Tests the chunk decoder, which turns a zstd object into exactly one chunk under two limits: the
 * chunk's size and the object's packed length. The helper `decode` builds an `Unpacker` over a
 * fresh decompression context and a 1 MiB output buffer, then feeds it the object in pieces
 * through `take`. Its emit callback collects the output and checks that each run arrives in order.
 * After feeding, `complete()` reports whether the object ended cleanly. Random piece sizes come
 * from a seed that is logged with the results, so a failing split can be replayed.
 */
#include "install/unpack.hpp"

#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivtest/files.hpp"
#include "kivtest/test_store.hpp"

namespace {

using kivpatch::Status;
using kivpatch::install::detail::Unpacker;

// Output buffer handed to the decoder; cases sized at or one byte off this length exercise a final
// piece that fills the buffer exactly.
constexpr std::size_t buffer_size = 1 << 20;

// `status` holds the first failing `take`, since feeding stops there; `complete` is read after
// feeding, even if a take failed.
struct Decoded {
    Status status;
    std::string bytes;
    bool complete = false;
};

// Feeds `object` in the given piece sizes (the rest in one piece) through a
// decoder with its limits at the chunk's `size` and the object's length.
Decoded decode(std::string_view object, std::uint64_t size, const std::vector<std::size_t>& pieces,
               std::uint64_t packed = 0, std::string_view prefix = {}) {
    // The deleter frees the context on every return path, including early `ASSERT` exits in the
    // callers.
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    // Accepts frame windows up to 2^27 bytes; the delta test compresses with window log 23, which
    // fits within this.
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 27);
    std::vector<char> buffer(buffer_size);
    // A `packed` of zero means the object's own length is the packed limit; a smaller nonzero
    // value lets a test append bytes beyond that limit.
    Unpacker unpacker(dctx.get(), buffer, size, packed != 0 ? packed : object.size(),
                      std::span<const char>(prefix.data(), prefix.size()));
    Decoded out;
    // Each emitted run must start where the previous one ended, so `at` always equals the bytes
    // collected so far.
    auto emit = [&](std::string_view bytes, std::uint64_t at) -> Status {
        EXPECT_EQ(at, out.bytes.size());
        out.bytes += bytes;
        return {};
    };
    std::size_t offset = 0;
    // Pieces past the end of the list collapse into one final take. For example, a 100-byte object
    // with pieces {30, 200} is fed as 30 bytes, then min(200, 70) = 70. An empty list feeds the
    // whole object at once.
    for (std::size_t i = 0; offset < object.size() && out.status; ++i) {
        std::size_t n = i < pieces.size() ? std::min(pieces[i], object.size() - offset) : object.size() - offset;
        out.status = unpacker.take(object.substr(offset, n), emit);
        offset += n;
    }
    out.complete = unpacker.complete();
    return out;
}

// Each piece is 1–64 or 1–70000 bytes, with even odds, mixing tiny and large takes. The sum
// reaches at least `total`, and `decode` clips the overshoot of the last piece.
std::vector<std::size_t> random_pieces(std::mt19937& rng, std::size_t total) {
    std::vector<std::size_t> pieces;
    for (std::size_t sum = 0; sum < total;) {
        std::size_t n = 1 + rng() % (rng() % 2 == 0 ? 64 : 70000);
        pieces.push_back(n);
        sum += n;
    }
    return pieces;
}

// Header bytes, then the payload length as four little-endian bytes, low byte first, then the
// payload. A one-byte payload gives the length bytes 01 00 00 00.
std::string skippable_frame(std::string_view payload) {
    std::string frame = "\x50\x2a\x4d\x18";
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return frame + std::string(payload);
}

// Requires `data` ≤ `size`: patterned bytes followed by zeros up to `size`, so the compressed
// object is much shorter than the chunk.
std::string data_then_zeros(std::size_t data, std::size_t size) {
    return kiv::testing::pattern_bytes(data, 9) + std::string(size - data, '\0');
}

// Whatever the pieces, a sound object decodes to exactly its chunk, and
// the decoder says it ended. Shapes that end in a long run of zeros are
// the ones whose last piece fills the buffer exactly.
TEST(ChunkUnpacking, SoundObjectsDecodeWhateverThePieces) {
    // `object` is left empty for most cases and filled in just before decoding.
    struct Case {
        const char* name;
        std::string chunk;
        std::string object;  // empty: one zstd frame of the chunk
    };
    // Two frames of 300000 bytes each must decode back to back into one 600000-byte chunk.
    std::string half = kiv::testing::pattern_bytes(300000, 4);
    std::vector<Case> cases = {
        {"1000 bytes then zeros to 1 MiB", data_then_zeros(1000, 1 << 20), ""},
        {"123457 bytes then zeros to 1 MiB", data_then_zeros(123457, 1 << 20), ""},
        {"131072 bytes then zeros to 1 MiB", data_then_zeros(131072, 1 << 20), ""},
        {"zeros to 4 MiB after a megabyte", data_then_zeros(1080261, 1080261 + 3114043), ""},
        {"all zeros, one buffer and one byte", std::string(buffer_size + 1, '\0'), ""},
        {"one buffer less a byte", kiv::testing::pattern_bytes(buffer_size - 1, 3), ""},
        {"two frames", half + half, kiv::testing::compress(half) + kiv::testing::compress(half)},
        {"a skippable frame after", half, kiv::testing::compress(half) + skippable_frame("signed by nobody")},
    };
    // A fresh seed each run widens coverage over time; the trace prints it, so a failing split can
    // be reproduced.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.object.empty()) c.object = kiv::testing::compress(c.chunk);
        // Round 0 feeds the whole object in one take; rounds 1–7 use random splits.
        for (int round = 0; round < 8; ++round) {
            auto pieces = round == 0 ? std::vector<std::size_t>{} : random_pieces(rng, c.object.size());
            auto got = decode(c.object, c.chunk.size(), pieces);
            ASSERT_TRUE(got.status) << got.status.error().chain_form();
            EXPECT_TRUE(got.complete);
            EXPECT_TRUE(got.bytes == c.chunk) << "decoded " << got.bytes.size() << " bytes";
        }
    }
}

// An object that breaks the manifest's word stops where it breaks it.
TEST(ChunkUnpacking, ObjectsPastTheirLimitsStop) {
    // 5000 patterned bytes followed by zeros up to 1 MiB.
    std::string chunk = data_then_zeros(5000, 1 << 20);
    std::string object = kiv::testing::compress(chunk);

    // The packed limit is the real object's length, and a 100000-byte skippable frame follows it,
    // so any bytes past that limit must be refused with the named message.
    auto longer = decode(object + skippable_frame(std::string(100000, 'x')), chunk.size(), {}, object.size());
    ASSERT_FALSE(longer.status);
    EXPECT_NE(longer.status.error().chain_form().find("longer than its packed size"), std::string::npos);

    // A size limit one byte short: the decode must fail without emitting more than the limit
    // allows.
    auto bigger = decode(object, chunk.size() - 1, {});
    ASSERT_FALSE(bigger.status);
    EXPECT_LE(bigger.bytes.size(), chunk.size() - 1);

    // Truncation raises no error from `take`; only `complete()` reveals that the object never
    // ended.
    auto cut = decode(object.substr(0, object.size() - 1), chunk.size(), {});
    EXPECT_TRUE(cut.status);
    EXPECT_FALSE(cut.complete);
}

// A delta decodes to its chunk over the base it was made with, in any
// pieces, within the same limits; over other bytes, or none, it does not.
TEST(ChunkUnpacking, DeltasDecodeOverTheirBase) {
    // Base is 3 MiB. The chunk is its second MiB with every 50000th byte flipped (21 bytes in
    // all), so the delta is mostly matches into the base.
    const std::string base = kiv::testing::pattern_bytes(3 << 20, 5);
    std::string chunk = base.substr(1 << 20, 1 << 20);
    for (std::size_t i = 0; i < chunk.size(); i += 50000) chunk[i] = static_cast<char>(chunk[i] ^ 0x77);
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    // Long-distance matching with an 8 MiB window lets matches reach back across the 3 MiB prefix.
    // `refPrefix` makes the base a reference for this compression only.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 23);
    ZSTD_CCtx_refPrefix(cctx.get(), base.data(), base.size());
    std::string delta(ZSTD_compressBound(chunk.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx.get(), delta.data(), delta.size(), chunk.data(), chunk.size());
    ASSERT_FALSE(ZSTD_isError(n));
    delta.resize(n);
    // A delta this small is possible only because it refers to the base.
    ASSERT_LT(delta.size(), 4096u);

    std::mt19937 rng(11);
    for (int round = 0; round < 4; ++round) {
        auto got = decode(delta, chunk.size(), round == 0 ? std::vector<std::size_t>{} : random_pieces(rng, n), 0, base);
        ASSERT_TRUE(got.status) << got.status.error().chain_form();
        EXPECT_TRUE(got.complete);
        EXPECT_TRUE(got.bytes == chunk);
    }
    std::string other = base;
    // One bit flipped at 1 MiB + 7, inside the region the chunk copies from.
    other[(1 << 20) + 7] ^= 1;
    // Over a changed base or no prefix, the test only requires that success, completion and an
    // exact match do not all hold at once.
    for (std::string_view wrong : {std::string_view(other), std::string_view()}) {
        auto got = decode(delta, chunk.size(), {}, 0, wrong);
        EXPECT_FALSE(got.status && got.complete && got.bytes == chunk);
    }
    // The same size and packed limits apply to deltas as to plain objects.
    auto bigger = decode(delta, chunk.size() - 1, {}, 0, base);
    EXPECT_FALSE(bigger.status);
    auto longer = decode(delta + skippable_frame("x"), chunk.size(), {}, delta.size(), base);
    EXPECT_FALSE(longer.status);
}

}  // namespace
