// The readers of the facility: versions, dates, release documents and
// minisign texts, without a server.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "self_update/signed_version.hpp"
#include "self_update/release.hpp"
#include "self_update/rfc3339.hpp"
#include "kivpatch/semver.hpp"
#include "update_scene.hpp"

namespace kiv::self_update {
namespace {

// Parses or records a failure. It returns a default SemVer so the comparison loop can go on and
// report the remaining pairs.
kivpatch::SemVer v(std::string_view text) {
    auto parsed = kivpatch::parse_semver(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(kivpatch::SemVer{});
}

// SemVer 2.0.0's own chain, lowest first, then a few number cases.
TEST(SemVerPrecedence, OrdersPreReleasesBeforeTheirReleaseAndNumbersByValue) {
    std::vector<std::string> chain{"0.9.9",       "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                   "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                   "1.0.0",       "1.0.1",        "1.9.0",         "1.10.0",
                                   "2.0.0-0",     "2.0.0",        "10.0.0"};
    // Every ordered pair is checked, including each version against itself. Comparing the indices
    // with <=> gives the expected strong_ordering, so index order stands for precedence.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            EXPECT_EQ(kivpatch::precedence(v(chain[i]), v(chain[j])), i <=> j) << chain[i] << " vs " << chain[j];
        }
    }
}

// Build metadata after "+" never changes precedence, whether or not a pre-release is present.
TEST(SemVerPrecedence, IgnoresBuildMetadata) {
    EXPECT_EQ(kivpatch::precedence(v("1.0.0+build.7"), v("1.0.0")), std::strong_ordering::equal);
    EXPECT_EQ(kivpatch::precedence(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+b")), std::strong_ordering::equal);
}

// A text and whether it reads.
struct TextCase {
    const char* text;
    bool valid;
};

// The text and its expected verdict appear in test output when a case fails.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.text << "\" " << (c.valid ? "valid" : "invalid"); }

class SemVerReading : public ::testing::TestWithParam<TextCase> {};

TEST_P(SemVerReading, AcceptsOnlyWellFormedVersions) {
    auto [text, valid] = GetParam();
    EXPECT_EQ(kivpatch::parse_semver(text).has_value(), valid) << text;
}

// Leading zeros in numeric parts or numeric pre-release identifiers, empty identifiers, a "v"
// prefix, trailing space and underscores are refused. 18446744073709551615, the largest 64-bit
// unsigned value, is accepted; one more overflows and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemVerReading,
    ::testing::Values(TextCase{"1.2.3", true}, TextCase{"0.0.0", true}, TextCase{"1.0.0-0A.is.legal", true},
                      TextCase{"1.0.0-x-y-z.--", true}, TextCase{"1.0.0+001", true},
                      TextCase{"18446744073709551615.0.0", true}, TextCase{"1.2", false}, TextCase{"1.2.3.4", false},
                      TextCase{"01.2.3", false}, TextCase{"1.02.3", false}, TextCase{"1.2.3-", false},
                      TextCase{"1.2.3-01", false}, TextCase{"1.2.3-a..b", false}, TextCase{"1.2.3+", false},
                      TextCase{"1.2.3-a_b", false}, TextCase{"v1.2.3", false}, TextCase{"1.2.3 ", false},
                      TextCase{"18446744073709551616.0.0", false}, TextCase{"", false}));

class Rfc3339Reading : public ::testing::TestWithParam<TextCase> {};

// Calendar rules are checked: February 29 only in a leap year, a 60th second, lowercase "t" and
// "z". A space separator, missing seconds or offset, an empty fraction, or an offset without a
// colon are refused.
TEST_P(Rfc3339Reading, AcceptsOnlyValidDateTimes) {
    auto [text, valid] = GetParam();
    EXPECT_EQ(is_rfc3339(text), valid) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rfc3339Reading,
    ::testing::Values(TextCase{"2024-05-01T12:30:00Z", true}, TextCase{"2024-05-01t12:30:00z", true},
                      TextCase{"2024-05-01T12:30:00.123456+02:00", true}, TextCase{"2024-02-29T00:00:00-08:30", true},
                      TextCase{"2016-12-31T23:59:60Z", true}, TextCase{"2023-02-29T00:00:00Z", false},
                      TextCase{"2024-04-31T00:00:00Z", false}, TextCase{"2024-13-01T00:00:00Z", false},
                      TextCase{"2024-05-01T24:00:00Z", false}, TextCase{"2024-05-01 12:30:00Z", false},
                      TextCase{"2024-05-01T12:30:00", false}, TextCase{"2024-05-01T12:30Z", false},
                      TextCase{"2024-05-01T12:30:00.Z", false}, TextCase{"2024-05-01T12:30:00+0200", false},
                      TextCase{"2024-05-01T12:30:00+24:00", false}, TextCase{"2024-5-1T12:30:00Z", false},
                      TextCase{"2024-05-01T12:30:00Z ", false}, TextCase{"yesterday", false}));

// A document, whether it parses, and the URL chosen for the Linux keys.
struct DocumentCase {
    const char* name;
    const char* json;
    bool valid;
    const char* url;  // the archive chosen for this platform; "" for none
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class ReleaseDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(ReleaseDocument, ReadsTheVersionAndPicksThisPlatformsArchive) {
    const auto& c = GetParam();
    // Parsing alone decides validity; choosing an archive is a separate step.
    auto release = parse_release(c.json);
    // On an unexpected failure the whole error chain is printed.
    ASSERT_EQ(release.has_value(), c.valid) << (release ? "" : release.error().chain_form());
    if (!release) return;
    // Full key first, then the short key, the same order UpdateScene::config uses.
    const std::vector<std::string> keys{"linux-x86_64-app", "linux-x86_64"};
    // Takes the first key whose entry has both a URL and a signature, as
    // IncompleteFullKeyFallsBack shows. When "platforms" exists, the top-level URL is ignored, so
    // a document without this platform's key chooses nothing.
    auto archive = archive_for(*release, keys);
    EXPECT_EQ(archive ? archive->url : "", c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseDocument,
    ::testing::Values(
        DocumentCase{"Full",
                     R"({"version":"1.1.0","notes":"n","pub_date":"2024-05-01T12:30:00Z","platforms":{
                        "darwin-aarch64-app":{"url":"m","signature":"s"},"linux-x86_64-app":{"url":"a","signature":"s"},
                        "linux-x86_64":{"url":"b","signature":"s"}}})",
                     true, "a"},
        DocumentCase{"ShortKey", R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"b","signature":"s"}}})",
                     true, "b"},
        DocumentCase{"IncompleteFullKeyFallsBack",
                     R"({"version":"1.1.0","platforms":{"linux-x86_64-app":{"url":"a"},
                        "linux-x86_64":{"url":"b","signature":"s"}}})",
                     true, "b"},
        DocumentCase{"OtherPlatformOnly",
                     R"({"version":"1.1.0","platforms":{"darwin-aarch64":{"url":"m","signature":"s"}}})", true, ""},
        DocumentCase{"TopLevel", R"({"version":"1.1.0","url":"t","signature":"s"})", true, "t"},
        DocumentCase{"PlatformsWinOverTopLevel",
                     R"({"version":"1.1.0","url":"t","signature":"s","platforms":{"darwin-aarch64":{"url":"m","signature":"s"}}})",
                     true, ""},
        DocumentCase{"NameForVersion", R"({"name":"vv1.1.0","url":"t","signature":"s"})", true, "t"},
        DocumentCase{"UnknownMembersAndNulls",
                     R"({"version":"1.1.0","notes":null,"pub_date":null,"extra":[1,{}],"url":"t","signature":"s"})", true,
                     "t"},
        DocumentCase{"NoVersion", R"({"url":"t","signature":"s"})", false, ""},
        DocumentCase{"VersionNotString", R"({"version":110,"url":"t","signature":"s"})", false, ""},
        DocumentCase{"VersionNotSemver", R"({"version":"1.1","url":"t","signature":"s"})", false, ""},
        DocumentCase{"NotesNotString", R"({"version":"1.1.0","notes":3,"url":"t","signature":"s"})", false, ""},
        DocumentCase{"InvalidPubDate", R"({"version":"1.1.0","pub_date":"2024-02-30T00:00:00Z","url":"t","signature":"s"})",
                     false, ""},
        DocumentCase{"PlatformsNotObject", R"({"version":"1.1.0","platforms":[]})", false, ""},
        DocumentCase{"NoArchiveAtAll", R"({"version":"1.1.0","url":"t"})", false, ""},
        DocumentCase{"NotAnObject", R"(["1.1.0"])", false, ""}, DocumentCase{"NotJson", "{\"version\":", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The good key line is used as given; the bad texts differ from the good one in one way each.
// These are: not base64, no key line, a first line without "untrusted comment:", a truncated key
// line, and a changed first three characters.
TEST(MinisignReading, RefusesMalformedTexts) {
    const std::string good_key_line = "RWQ20qQn0oU+6pDCXMMkpjXkCwJxw72QoqD6tJGpXnj741AFRVmbN+4S";
    using testing::base64;
    EXPECT_TRUE(parse_public_key(base64("untrusted comment: minisign public key\n" + good_key_line + "\n")));
    // CRLF line ends read the same as LF.
    EXPECT_TRUE(parse_public_key(base64("untrusted comment: k\r\n" + good_key_line + "\r\n")));
    for (std::string bad : {std::string("not base64!"), base64("untrusted comment: k\n"),
                            base64("comment: k\n" + good_key_line + "\n"),
                            base64("untrusted comment: k\n" + good_key_line.substr(0, 40) + "\n"),
                            base64("untrusted comment: k\nRUQ" + good_key_line.substr(3) + "\n")}) {
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    }
    EXPECT_FALSE(parse_signature("%%%"));
    // A signature text whose lines decode to too few bytes is refused.
    EXPECT_FALSE(parse_signature(base64("untrusted comment: s\nAAAA\ntrusted comment: t\nAAAA\n")));
}

// The version must be its own tab-separated field beginning "version:". Leading v's are stripped,
// and an empty value counts as found.
TEST(MinisignReading, FindsTheSignedVersionField) {
    // One Signature reused for every case; only its trusted comment changes.
    Signature sig;
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"timestamp:1\tfile:a.tar.gz\tversion:1.1.0", "1.1.0"},
        {"version:vv2.0.0", "2.0.0"},
        {"version:", ""},
        {"timestamp:1\tfile:version:1.1.0", std::nullopt},
        {"timestamp:1 version:1.1.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [comment, expected] : cases) {
        sig.trusted_comment = comment;
        EXPECT_EQ(signed_version(sig), expected) << comment;
    }
}

}  // namespace
}  // namespace kiv::self_update
