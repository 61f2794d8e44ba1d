/*
 * Checks the Installer's URL building and record reading without any server, plus the two text
 * forms of Error. The base URL is normalised by dropping trailing slashes, and the manifest and
 * chunk URLs are built on it; installed() reads the record file and yields nothing when it is
 * absent or cannot be parsed.
 */
#include <gtest/gtest.h>

#include <string>

#include "kivpatch/error.hpp"
#include "kivpatch/install.hpp"
#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"

namespace {

using kiv::testing::TempDir;
using kiv::testing::write_file;

struct BaseCase {
    std::string given;
    std::string stored;
};

class InstallerBase : public ::testing::TestWithParam<BaseCase> {};

TEST_P(InstallerBase, DropsEveryTrailingSlash) {
    // The directory is never touched here; only the stored base string is checked.
    kivpatch::Installer installer("/tmp/none", GetParam().given);
    EXPECT_EQ(installer.base(), GetParam().stored);
    // When the given base was all slashes or empty the stored base is empty, and no manifest URL
    // is checked.
    if (!GetParam().stored.empty()) {
        EXPECT_EQ(installer.manifest_url("mac"), GetParam().stored + "/mac/latest.json");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallerBase,
                         ::testing::Values(BaseCase{"https://cdn.example", "https://cdn.example"},
                                           BaseCase{"https://cdn.example/", "https://cdn.example"},
                                           BaseCase{"https://cdn.example///", "https://cdn.example"},
                                           BaseCase{"/", ""}, BaseCase{"///", ""}, BaseCase{"", ""}));

TEST(InstallerUrls, ChunkObjectsLiveUnderTheirDigestPrefixWithoutPlatform) {
    kivpatch::Installer installer("/tmp/none", "https://cdn.example/");
    // A 64-character digest; its first two characters, 3f, name the folder, and no platform
    // segment appears in the URL.
    std::string digest = "3f" + std::string(62, 'a');
    EXPECT_EQ(installer.chunk_url(digest), "https://cdn.example/chunks/3f/" + digest);
}

TEST(InstallerRecord, ReadsTheRecordOrNothing) {
    TempDir dir;
    kivpatch::Installer installer(dir.path(), "https://cdn.example");
    EXPECT_FALSE(installer.installed()) << "no record";

    kivpatch::Manifest m{"3.1", "linux", "bin/game", {{"bin/game", 0, std::string(64, 'a'), true, {}}}};
    std::string bytes = m.to_bytes();
    // Half of a valid record, cut mid-document, must read as no record, just like a missing file.
    write_file(installer.record_path(), bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(installer.installed()) << "truncated record";
    write_file(installer.record_path(), "not json at all");
    EXPECT_FALSE(installer.installed()) << "damaged record";

    write_file(installer.record_path(), bytes);
    auto record = installer.installed();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, m);
    EXPECT_EQ(installer.launch_path(*record), dir / "bin/game");
}

TEST(ErrorChain, ShortAndChainForms) {
    // Each context wraps the error before it; short_form is the outermost message, while
    // chain_form joins them all with ": " down to the system text and its code.
    auto e = kivpatch::Error::system(2).context("reading x").context("installing");
    EXPECT_EQ(e.short_form(), "installing");
    EXPECT_EQ(e.chain_form(), "installing: reading x: No such file or directory (os error 2)");
    EXPECT_EQ(e.os_code(), 2);
    EXPECT_EQ(kivpatch::Error::msg("alone").chain_form(), "alone");
}

}  // namespace
