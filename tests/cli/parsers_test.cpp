// The command's hand-written parsers and formatters, called directly.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunker.hpp"
#include "options.hpp"
#include "releases.hpp"
#include "source_tree.hpp"
#include "spelling.hpp"
#include "units.hpp"

namespace {

using namespace kivpatch::cli;

// The empty string is accepted; every rejected case is either a sequence that decodes to no valid
// code point or one that ends too soon.
TEST(SourceNames, Utf8IsCheckedStrictly) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases{
        {"", true},
        {"plain/ascii.txt", true},
        {"caf\xc3\xa9", true},                  // two bytes
        {"\xe2\x82\xac", true},                 // three bytes
        {"\xf0\x9f\x98\x80", true},             // four bytes
        {"\xf4\x8f\xbf\xbf", true},             // the last code point
        {"\xf4\x90\x80\x80", false},            // beyond it
        {"\xc0\xaf", false},                    // overlong two bytes
        {"\xe0\x80\xaf", false},                // overlong three bytes
        {"\xf0\x80\x80\xaf", false},            // overlong four bytes
        {"\xed\xa0\x80", false},                // a surrogate
        {"\xe2\x82", false},                    // cut short at the end
        {"\xe2\x82x", false},                   // cut short by another character
        {"\x80", false},                        // a lone continuation byte
        {"\xff", false},
    };
    // PrintToString escapes the bytes, so a failing case shows which sequence it was rather than
    // raw bytes.
    for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << ::testing::PrintToString(c.text);
}

TEST(Units, BytesAndDurationsReadAsAPersonWritesThem) {
    struct Bytes {
        double bytes;
        const char* text;
    };
    // Below 1024 a whole count of B is shown; from 1024 up, three significant figures in the
    // largest binary unit, so 1536 / 1024 = 1.5 reads "1.50 KiB", 10 KiB reads "10.0 KiB" and 100
    // KiB reads "100 KiB". TiB is the largest unit, so 1024^5 bytes reads "1024 TiB".
    for (const auto& c : std::vector<Bytes>{{0, "0 B"},
                                            {512, "512 B"},
                                            {1023, "1023 B"},
                                            {1024, "1.00 KiB"},
                                            {1536, "1.50 KiB"},
                                            {10 * 1024, "10.0 KiB"},
                                            {100 * 1024, "100 KiB"},
                                            {12.3 * 1024 * 1024, "12.3 MiB"},
                                            {1024.0 * 1024 * 1024, "1.00 GiB"},
                                            {5 * std::pow(1024.0, 4), "5.00 TiB"},
                                            {std::pow(1024.0, 5), "1024 TiB"}}) {
        EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
    }
    struct Duration {
        double seconds;
        const char* text;
    };
    // Seconds are rounded up to whole ones (44.2 gives "45 s"), and a result of 60 switches to
    // m:ss (59.5 gives "1:00"); 3723 s is 1 h 2 min 3 s, "1:02:03". Negative, NaN and infinite
    // values all print "?".
    for (const auto& c : std::vector<Duration>{{0, "0 s"},
                                               {44.2, "45 s"},
                                               {59.5, "1:00"},
                                               {187, "3:07"},
                                               {3723, "1:02:03"},
                                               {-1, "?"},
                                               {std::numeric_limits<double>::quiet_NaN(), "?"},
                                               {std::numeric_limits<double>::infinity(), "?"}}) {
        EXPECT_EQ(human_duration(c.seconds), c.text) << c.seconds;
    }
}

// The option name goes in so the error message can quote it; only decimal digits are taken, with
// an optional K, M, G or KiB, MiB, GiB suffix, each a power of 1024.
TEST(Options, ByteCountsTakeBinaryUnits) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;  // none: refused
    };
    // Lower-case suffixes, fractions, signs, inner spaces and the decimal "MB" are all refused.
    // 17179869184 is 2^34, so with G (2^30) the product is exactly 2^64 and must be refused as
    // overflow instead of wrapping to 0.
    const std::vector<Case> cases{
        {"0", 0},
        {"17", 17},
        {"4K", 4096},
        {"4KiB", 4096},
        {"1M", 1u << 20},
        {"3MiB", 3u << 20},
        {"2G", std::uint64_t{2} << 30},
        {"2GiB", std::uint64_t{2} << 30},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"-1", std::nullopt},
        {"1.5M", std::nullopt},
        {"1k", std::nullopt},
        {"1 M", std::nullopt},
        {"1MB", std::nullopt},
        {"18446744073709551616", std::nullopt},  // past 64 bits
        {"17179869184G", std::nullopt},          // 2^64 once scaled
    };
    for (const auto& c : cases) {
        auto got = parse_bytes("--chunk-size", c.text);
        if (c.value) {
            // On an unexpected refusal the error chain is printed to show why.
            ASSERT_TRUE(got) << c.text << ": " << got.error().chain_form();
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text << " gave " << *got;
            // Every kind of refusal gives this one message, quoting the text exactly as typed.
            EXPECT_EQ(got.error().chain_form(), std::string("--chunk-size needs a number of bytes, not '") + c.text + "'");
        }
    }
}

// A suggestion is made for a typo, never for a different name.
TEST(Spelling, SuggestsOnlyNamesATypoAway) {
    // README is the only short name, which the "READ" case relies on.
    const std::vector<std::string> names{"bin/game", "bin/game.sh", "data/world.pak", "README"};
    struct Case {
        std::string typed;
        std::optional<std::string> meant;
    };
    // Each expected suggestion is one small edit from its name: a swap, a dropped letter, a
    // changed case, one extra character. The empty name gets no suggestion.
    const std::vector<Case> cases{
        {"bin/gmae", "bin/game"},          // two letters swapped
        {"bin/gam", "bin/game"},           // one dropped
        {"Bin/game", "bin/game"},          // case
        {"bin/game.sh ", "bin/game.sh"},   // a stray space
        {"data/world.pack", "data/world.pak"},
        {"bin/launcher", std::nullopt},    // another name altogether
        {"READ", std::nullopt},            // a third of a short name is one edit
        {"", std::nullopt},
    };
    // closest_name returns an empty optional when no name is close enough.
    for (const auto& c : cases) EXPECT_EQ(closest_name(c.typed, names), c.meant) << "'" << c.typed << "'";
}

TEST(PlatformNames, AreLowerCaseAndSuggestTheLowerCaseName) {
    // Lower case with hyphens and digits is accepted.
    for (const char* good : {"linux", "mac", "linux-arm64", "win64"}) EXPECT_TRUE(check_platform_name(good)) << good;
    struct Case {
        const char* name;
        const char* says;
    };
    // Upper case is lowered and "_" or "." becomes "-" in the suggestion; "a/b", the empty name,
    // "chunks" and ".." are refused by quoting them.
    for (const Case c : {Case{"Linux", "(did you mean 'linux'?)"}, Case{"linux_x64", "(did you mean 'linux-x64'?)"},
                         Case{"mac.os", "(did you mean 'mac-os'?)"}, Case{"a/b", "not 'a/b'"}, Case{"", "not ''"},
                         Case{"chunks", "not 'chunks'"}, Case{"..", "not '..'"}}) {
        const auto checked = check_platform_name(c.name);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_NE(checked.error().chain_form().find(c.says), std::string::npos) << checked.error().chain_form();
    }
    // None of these three gets a "did you mean", even though "-linux" differs from a good name
    // only by its first character.
    for (const char* hopeless : {"a/b", "..", "-linux"})
        EXPECT_EQ(check_platform_name(hopeless).error().chain_form().find("did you mean"), std::string::npos) << hopeless;
}

// Both ends of each range are accepted and one past either end is refused.
TEST(Chunker, SizeLimitsAreInclusive) {
    struct Case {
        Chunking kind;
        std::size_t size;
        bool ok;
    };
    const std::vector<Case> cases{
        {Chunking::fixed, 0, false},
        {Chunking::fixed, 1, true},
        {Chunking::fixed, max_fixed_chunk_size, true},
        {Chunking::fixed, max_fixed_chunk_size + 1, false},
        {Chunking::cdc, min_cdc_average - 1, false},
        {Chunking::cdc, min_cdc_average, true},
        {Chunking::cdc, max_cdc_average, true},
        {Chunking::cdc, max_cdc_average + 1, false},
    };
    for (const auto& c : cases) {
        auto params = chunker_params(c.kind, c.size);
        ASSERT_EQ(params.has_value(), c.ok) << c.size;
        if (!params) {
            // The refusal message must contain the refused size in decimal.
            EXPECT_NE(params.error().chain_form().find(std::to_string(c.size)), std::string::npos)
                << params.error().chain_form();
            continue;
        }
        if (c.kind == Chunking::fixed) {
            // Fixed chunking pins min and max to the requested size.
            EXPECT_EQ(params->min, c.size);
            EXPECT_EQ(params->max, c.size);
        } else {
            // A quarter to four times the average.
            EXPECT_EQ(params->min, c.size / 4);
            EXPECT_EQ(params->avg, c.size);
            // An average of 1024, for example, gives min 256 and max 4096.
            EXPECT_EQ(params->max, c.size * 4);
        }
    }
    EXPECT_EQ(parse_chunking("cdc"), Chunking::cdc);
    EXPECT_EQ(parse_chunking("fixed"), Chunking::fixed);
    // parse_chunking is case-sensitive: "CDC" is refused.
    ASSERT_FALSE(parse_chunking("CDC"));
    EXPECT_EQ(parse_chunking("CDC").error().chain_form(), "--chunking must be 'cdc' or 'fixed', not 'CDC'");
}

TEST(Chunker, CutsStayWithinTheLimits) {
    std::vector<unsigned char> data(64 * 1024);
    std::uint32_t state = 7;
    // A linear congruential generator seeded with 7 fills the buffer with the top byte of each
    // 32-bit state, so the same cuts come out on every run.
    for (auto& byte : data) byte = static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24);

    auto fixed = *chunker_params(Chunking::fixed, 1000);
    // A fixed cut is the full size while enough data is left, the rest at the end of shorter
    // input, and 0 on empty input.
    EXPECT_EQ(next_cut(fixed, data), 1000u);
    EXPECT_EQ(next_cut(fixed, std::span(data).first(10)), 10u) << "the end of a file";
    EXPECT_EQ(next_cut(fixed, std::span<const unsigned char>()), 0u);

    auto cdc = *chunker_params(Chunking::cdc, 1024);
    std::span<const unsigned char> rest(data);
    std::size_t cuts = 0;
    // Walks the buffer chunk by chunk; each cut must be positive and at most max, and above min
    // unless it takes all that is left.
    while (!rest.empty()) {
        std::size_t cut = next_cut(cdc, rest);
        ASSERT_GT(cut, 0u);
        ASSERT_LE(cut, cdc.max);
        if (cut < rest.size()) {
            ASSERT_GT(cut, cdc.min) << "only the last chunk of a file may be short";
        }
        rest = rest.subspan(cut);
        ++cuts;
    }
    // Content-defined cuts land around the average, not at the bounds.
    EXPECT_GT(cuts, data.size() / cdc.max);
    EXPECT_LT(cuts, data.size() / cdc.min);
}

}  // namespace
