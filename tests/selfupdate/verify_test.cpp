// A newer release was found; its archive must be downloaded whole and
// carry a good signature before anything on disk changes.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "kivtest/files.hpp"
#include "update_scene.hpp"

namespace kiv::testing {
namespace {

struct VerifyCase {
    const char* name;
    enum class Signer { release_key, other_key, release_key_legacy } signer = Signer::release_key;
    const char* trusted = "timestamp:1700000000\tfile:release.tar.gz\tversion:1.1.0";
    // Changes one byte of the served archive after signing.
    bool tamper = false;
    // Stands in for the document's "signature" when set.
    std::optional<std::string> signature = std::nullopt;
    // The document points at an archive the server does not have.
    bool missing_archive = false;
    // Part of the command's error text; nothing when the update succeeds.
    std::optional<std::string> error = std::nullopt;
    // The error is exactly `error`, not just a part of it.
    bool whole_text = false;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class SelfUpdateVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(SelfUpdateVerify, InstallsOnlyWhatTheReleaseKeySigned) {
    const auto& c = GetParam();
    UpdateScene scene;
    KeyPair other = make_key_pair(scene.dir / "other-keys");
    const KeyPair& signer = c.signer == VerifyCase::Signer::other_key ? other : scene.key;
    auto release = scene.publish("release.tar.gz", pack(bundle_entries("new")), signer, c.trusted,
                                 c.signer == VerifyCase::Signer::release_key_legacy);
    if (c.tamper) {
        auto path = scene.www / "launcher" / "release.tar.gz";
        auto bytes = read_file(path);
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(path, bytes);
    }
    std::string url = c.missing_archive ? scene.url("/launcher/gone.tar.gz") : release.url;
    scene.serve_document(fmt::format(R"({{"version":"1.1.0","platforms":{{"linux-x86_64-app":{{"url":"{}","signature":"{}"}}}}}})",
                                     url, c.signature.value_or(release.signature)));

    auto answer = scene.run(scene.config());

    ASSERT_EQ(scene.shell->events().size(), 1u);
    EXPECT_EQ(scene.install_dir_listing(), "kiv-wardens");
    if (!c.error) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(scene.installed_executable(), executable_text("new"));
        EXPECT_EQ(scene.restarts(), 1u);
        return;
    }
    ASSERT_FALSE(answer);
    if (c.whole_text) {
        EXPECT_EQ(answer.error(), *c.error);
    } else {
        EXPECT_NE(answer.error().find(*c.error), std::string::npos) << answer.error();
    }
    EXPECT_EQ(scene.installed_executable(), executable_text("old"));
    EXPECT_EQ(scene.restarts(), 0u);
}

using S = VerifyCase::Signer;
const std::string malformed_base64 = "dW50cnVzdGVk!!IGNvbW1lbnQ6";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateVerify,
    ::testing::Values(
        VerifyCase{.name = "Good"},
        VerifyCase{.name = "LegacySignatureOverTheBytes", .signer = S::release_key_legacy},
        // Any archive ever signed without a version could be served as a
        // newer release.
        VerifyCase{.name = "TrustedCommentWithoutVersion", .trusted = "timestamp:1700000000\tfile:release.tar.gz",
                   .error = "verifying the launcher release 1.1.0: the archive's signature names no version",
                   .whole_text = true},
        VerifyCase{.name = "MinisignDefaultComment", .trusted = "",
                   .error = "verifying the launcher release 1.1.0: the archive's signature names no version",
                   .whole_text = true},
        VerifyCase{.name = "VersionInsideAnotherField", .trusted = "timestamp:1\tfile:version:1.1.0",
                   .error = "the archive's signature names no version"},
        VerifyCase{.name = "SignedVersionWithV", .trusted = "version:v1.1.0"},
        VerifyCase{.name = "OtherKey", .signer = S::other_key, .error = "made with another key"},
        VerifyCase{.name = "TamperedArchive", .tamper = true, .error = "does not match the archive"},
        VerifyCase{.name = "OtherSignedVersion", .trusted = "timestamp:1700000000\tversion:1.2.0",
                   .error = "verifying the launcher release 1.1.0: the archive is signed as version 1.2.0"},
        VerifyCase{.name = "MalformedBase64", .signature = malformed_base64, .error = "not valid base64"},
        VerifyCase{.name = "NotASignatureFile", .signature = base64("just some text\n"),
                   .error = "not a minisign signature"},
        VerifyCase{.name = "ArchiveMissing", .missing_archive = true,
                   .error = "Download request failed with status: 404", .whole_text = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
