/*
 * Tests the digest helpers and the installer's checks of files already on disk. hash_hex and
 * hash_file must agree with each other, and read_at must return an exact byte range or fail.
 * Installer::file_matches trusts the size and the record in quick mode but reads and hashes the
 * file in full mode. local_chunks turns a record into a map from chunk hash to the place on disk
 * where that chunk can be read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "kivpatch/install.hpp"
#include "kivpatch/hash.hpp"
#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"

namespace {

using kivpatch::hash_hex;
using kivpatch::install::hash_file;
using kivpatch::install::read_at;
using kiv::testing::TempDir;
using kiv::testing::write_file;

// Empty input and "abc" are compared with fixed digest strings, and the result must also pass
// is_digest_text.
TEST(HashHex, MatchesTheBlake3Vectors) {
    EXPECT_EQ(hash_hex(std::string_view()), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(hash_hex(std::string_view("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    EXPECT_TRUE(kivpatch::is_digest_text(hash_hex(std::string_view("abc"))));
}

TEST(HashFile, EqualsTheDigestOfTheWholeContent) {
    TempDir dir;
    // The last size, 3 MiB + 17 = 3145745 bytes, is odd, so any power-of-two read size ends on a
    // partial read. Size 0 covers an empty file.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{3} << 20) + 17}) {
        std::string bytes = kiv::testing::pattern_bytes(size, 7);
        write_file(dir / "f", bytes);
        auto digest = hash_file(dir / "f");
        ASSERT_TRUE(digest) << size;
        EXPECT_EQ(*digest, hash_hex(bytes)) << size;
    }
}

TEST(HashFile, MissingFileIsTheSystemErrorWithoutContext) {
    TempDir dir;
    auto digest = hash_file(dir / "none");
    ASSERT_FALSE(digest);
    // The error is the bare OS message with its code, and no path is added to it.
    EXPECT_EQ(digest.error().chain_form(), "No such file or directory (os error 2)");
}

struct ReadAtCase {
    std::string name;
    std::uint64_t offset;
    std::uint32_t length;
    std::string expected;  // "!short" for the shorter-than-expected error
};

class ReadAt : public ::testing::TestWithParam<ReadAtCase> {};

TEST_P(ReadAt, ReadsExactlyTheRange) {
    TempDir dir;
    write_file(dir / "f", "0123456789");
    const auto& c = GetParam();
    auto bytes = read_at(dir / "f", c.offset, c.length);
    // The "!short" sentinel stands for failure; every other expected string is compared byte for
    // byte.
    if (c.expected == "!short") {
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().chain_form(), (dir / "f").string() + " is shorter than expected");
    } else {
        ASSERT_TRUE(bytes) << bytes.error().chain_form();
        EXPECT_EQ(*bytes, c.expected);
    }
}

// The file has 10 bytes. A range that stays inside it succeeds, and so does a zero length read
// even at offset 1000. 8+3=11 and 11+1=12 both go past 10 and fail as short.
INSTANTIATE_TEST_SUITE_P(Cases, ReadAt,
                         ::testing::Values(ReadAtCase{"whole", 0, 10, "0123456789"},
                                           ReadAtCase{"middle", 3, 4, "3456"},
                                           ReadAtCase{"last_byte", 9, 1, "9"},
                                           ReadAtCase{"empty_inside", 5, 0, ""},
                                           ReadAtCase{"empty_beyond_end", 1000, 0, ""},
                                           ReadAtCase{"runs_past_end", 8, 3, "!short"},
                                           ReadAtCase{"starts_past_end", 11, 1, "!short"}),
                         [](const auto& info) { return info.param.name; });

TEST(ReadAtErrors, MissingFileFailsEvenForZeroLength) {
    TempDir dir;
    // Even a zero length read opens the file, so a missing file still fails with ENOENT.
    auto bytes = read_at(dir / "none", 0, 0);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().os_code(), ENOENT);
}

// The entry's one chunk covers the whole content: its hash equals the file hash and its length
// equals the file size.
kivpatch::FileEntry entry_for(const std::string& path, const std::string& bytes) {
    return {path, bytes.size(), hash_hex(bytes), false, {{hash_hex(bytes), static_cast<std::uint32_t>(bytes.size()), 1}}};
}

// Quick mode trusts the record entry when the length matches and never reads the bytes. Without a
// record it reports false. Full mode ignores the record and hashes the file.
TEST(FileMatches, QuickTrustsTheRecordAndFullReadsTheFile) {
    TempDir dir;
    kivpatch::Installer installer(dir.path(), "https://127.0.0.1");
    auto entry = entry_for("data/a", "hello");
    kivpatch::Manifest record{"1", "linux", "data/a", {entry}};

    // Missing file: never current.
    EXPECT_FALSE(installer.file_matches(entry, &record, kivpatch::Mode::quick));
    EXPECT_FALSE(installer.file_matches(entry, &record, kivpatch::Mode::full));

    write_file(dir / "data/a", "hello");
    EXPECT_TRUE(installer.file_matches(entry, &record, kivpatch::Mode::quick));
    EXPECT_TRUE(installer.file_matches(entry, &record, kivpatch::Mode::full));
    EXPECT_FALSE(installer.file_matches(entry, nullptr, kivpatch::Mode::quick)) << "quick without a record";
    EXPECT_TRUE(installer.file_matches(entry, nullptr, kivpatch::Mode::full));

    // Same length, other bytes: the quick check does not notice, the full one does.
    write_file(dir / "data/a", "jello");
    EXPECT_TRUE(installer.file_matches(entry, &record, kivpatch::Mode::quick));
    EXPECT_FALSE(installer.file_matches(entry, &record, kivpatch::Mode::full));

    // Other length: not current in either mode.
    write_file(dir / "data/a", "hello!");
    EXPECT_FALSE(installer.file_matches(entry, &record, kivpatch::Mode::quick));
    EXPECT_FALSE(installer.file_matches(entry, &record, kivpatch::Mode::full));
}

TEST(FileMatches, QuickComparesWithTheFirstRecordEntryOfThePath) {
    TempDir dir;
    kivpatch::Installer installer(dir.path(), "https://127.0.0.1");
    write_file(dir / "a", "hello");
    auto entry = entry_for("a", "hello");
    auto stale = entry;
    stale.hash = hash_hex(std::string_view("other"));
    // The record lists path a twice, with the stale entry first. Quick mode compares only against
    // that first entry and rejects the file.
    kivpatch::Manifest record{"1", "linux", "a", {stale, entry}};
    EXPECT_FALSE(installer.file_matches(entry, &record, kivpatch::Mode::quick));
    kivpatch::Manifest other{"1", "linux", "a", {entry_for("b", "hello")}};
    EXPECT_FALSE(installer.file_matches(entry, &other, kivpatch::Mode::quick)) << "path absent from the record";
}

TEST(FileMatches, UnreadableFileIsNotCurrentInAFullCheck) {
    // A directory whose length matches passes the metadata test, and
    // reading it fails even for root.
    TempDir dir;
    kivpatch::Installer installer(dir.path(), "https://127.0.0.1");
    std::filesystem::create_directories(dir / "a");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "a").c_str(), &info), 0);
    // The entry's size is the directory's own st_size, so the length check passes and only the
    // failed read makes the full check false.
    kivpatch::FileEntry entry{"a", static_cast<std::uint64_t>(info.st_size), hash_hex(std::string_view()), false, {}};
    EXPECT_FALSE(installer.file_matches(entry, nullptr, kivpatch::Mode::full));
    EXPECT_FALSE(hash_file(dir / "a"));
}

TEST(LocalChunks, FirstOccurrenceInRecordOrderWins) {
    TempDir dir;
    kivpatch::Installer installer(dir.path(), "https://127.0.0.1");
    const std::string x = hash_hex(std::string_view("x")), y = hash_hex(std::string_view("y")),
                      z = hash_hex(std::string_view("z")), w = hash_hex(std::string_view("w"));
    write_file(dir / "one", std::string(10, '1'));
    write_file(dir / "two", std::string(7, '2'));
    write_file(dir / "short", std::string(3, '3'));
    // Chunk offsets within each file are running sums of chunk lengths. In "one", x is at 0, y at
    // 4 and x again at 6, and the repeat of x is ignored. In "two", y is at 0 and already known,
    // and z is at 2. "missing" is absent and "short" has 3 bytes against a recorded 5, so w never
    // enters the index.
    kivpatch::Manifest record{"1", "linux", "one", {
        {"missing", 4, "", false, {{w, 4, 1}}},
        {"one", 10, "", false, {{x, 4, 1}, {y, 2, 1}, {x, 4, 1}}},  // x twice in one file
        {"two", 7, "", false, {{y, 2, 1}, {z, 5, 1}}},              // y again in another file
        {"short", 5, "", false, {{w, 5, 1}}},                       // wrong length: skipped
    }};
    auto index = installer.local_chunks(&record);
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index.at(x), (kivpatch::Spot{dir / "one", 0, 4}));
    EXPECT_EQ(index.at(y), (kivpatch::Spot{dir / "one", 4, 2}));
    EXPECT_EQ(index.at(z), (kivpatch::Spot{dir / "two", 2, 5}));
    EXPECT_FALSE(index.contains(w)) << "entries whose file is missing or has another length add nothing";
    // With no record there is nothing to index, and the map is empty.
    EXPECT_TRUE(installer.local_chunks(nullptr).empty());
}

}  // namespace
