#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "engine_scene.hpp"

namespace {

using namespace kiv::testing;

Release small_release() {
    return Release{.version = "2.0.0", .platform = "mac", .launch = "a.txt", .files = {{.path = "a.txt", .content = "alpha"}}};
}

TEST(InstallerLatest, FetchesTheManifestWithTheTimeQuery) {
    Scene scene;
    auto published = scene.publish(small_release());
    scene.serve();
    // Trailing slashes on the base make no difference to the request.
    kivpatch::Installer installer(scene.game.path(), scene.base_url() + "//", scene.options());

    auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto latest = installer.latest("mac");
    auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    ASSERT_TRUE(latest) << latest.error().chain_form();
    EXPECT_EQ(*latest, published);

    auto log = scene.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/mac/latest.json");
    ASSERT_TRUE(log[0].target.starts_with("/mac/latest.json?t=")) << log[0].target;
    long t = std::stol(log[0].target.substr(log[0].target.find('=') + 1));
    EXPECT_GE(t, before.count());
    EXPECT_LE(t, after.count());
    // Nothing is written to the install directory.
    EXPECT_TRUE(std::filesystem::is_empty(scene.game.path()));
}

struct LatestFailure {
    const char* name;
    const char* steps;  // for "/mac/latest.json"; null: the file is missing
    const char* outer;  // "fetching", "parsing", or "" for no context of ours
};

void PrintTo(const LatestFailure& c, std::ostream* out) { *out << c.name; }


class InstallerLatestFailure : public ::testing::TestWithParam<LatestFailure> {};

TEST_P(InstallerLatestFailure, NamesTheUrlWithoutTheQuery) {
    const auto& c = GetParam();
    Scene scene;
    auto& server = scene.serve_faults();
    if (c.steps != nullptr) server.rule("/mac/latest.json", c.steps);
    auto installer = scene.installer();
    std::string url = scene.base_url() + "/mac/latest.json";

    auto latest = installer.latest("mac");
    ASSERT_FALSE(latest);
    const auto& messages = latest.error().messages();
    if (std::string_view(c.outer).empty()) {
        // The client's own error, with no "fetching" or "parsing" over it.
        EXPECT_EQ(messages.size(), 1u) << latest.error().chain_form();
        EXPECT_FALSE(messages[0].starts_with("fetching") || messages[0].starts_with("parsing")) << messages[0];
    } else {
        EXPECT_EQ(latest.error().short_form(), fmt::format("{} {}", c.outer, url));
        EXPECT_GE(messages.size(), 2u);
    }
    EXPECT_EQ(server.count("/mac/latest.json"), 1u);  // one attempt, never retried
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerLatestFailure,
    ::testing::Values(LatestFailure{"NotFound", nullptr, "fetching"},
                      LatestFailure{"ServerError", R"([{"status":500}])", "fetching"},
                      LatestFailure{"ConnectionReset", R"([{"reset":true}])", "fetching"},
                      LatestFailure{"NotJson", R"([{"body":"<html>maintenance</html>"}])", "parsing"},
                      LatestFailure{"NotAManifest", R"([{"body":"{\"version\":1}"}])", "parsing"},
                      LatestFailure{"Truncated", R"([{"body":"{\"version\":\"1\",\"platform\":\"mac\"}","truncate":5}])", ""},
                      LatestFailure{"OverTheLimit", R"([{"body_size":67108865}])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallerLatest, UnreachableServerIsAFetchingError) {
    kiv::testing::TempDir game;
    kivpatch::Installer installer(game.path(), fmt::format("https://127.0.0.1:{}", free_port()));
    auto latest = installer.latest("mac");
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().short_form(), fmt::format("fetching {}", installer.manifest_url("mac")));
}

// A server that takes the connection and never answers counts as gone
// once the head limit has passed, not after the stall rule's 30 s.
TEST(InstallerLatest, SilentServerFailsAtTheHeadLimit) {
    Scene scene;
    scene.serve_faults().rule("/mac/latest.json", R"([{"delay":300}])");
    auto options = scene.options();
    options.manifest_head_limit = std::chrono::seconds(1);
    kivpatch::Installer installer(scene.game.path(), scene.base_url(), options);

    auto latest = installer.latest("mac");
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().chain_form(),
              fmt::format("fetching {}: no response from the server within 1 s", installer.manifest_url("mac")));
}

// Chunk objects are not held to the manifest's head limit: one whose
// answer starts later than that still arrives.
TEST(InstallerLatest, HeadLimitIsTheManifestsAlone) {
    Scene scene;
    auto latest = scene.publish(small_release());
    scene.serve_faults().rule(object_url_path(latest.files[0].chunks[0].hash), R"([{"delay":2}])");
    auto options = scene.options();
    options.manifest_head_limit = std::chrono::seconds(1);
    kivpatch::Installer installer(scene.game.path(), scene.base_url(), options);
    Reports reports;

    auto fetched = installer.latest("mac");
    ASSERT_TRUE(fetched) << fetched.error().chain_form();
    ASSERT_TRUE(scene.update(installer, *fetched, kivpatch::Mode::quick, reports));
    EXPECT_EQ(scene.count_object(latest.files[0].chunks[0].hash), 1u);
}

struct CompressedCase {
    const char* name;
    const char* server_config;
    bool precompressed;  // latest.json.gz beside latest.json
};

void PrintTo(const CompressedCase& c, std::ostream* out) { *out << c.name; }

class InstallerLatestCompressed : public ::testing::TestWithParam<CompressedCase> {};

// The manifest travels compressed when the server offers it, as the
// README's nginx lines set up, and arrives as the same manifest.
TEST_P(InstallerLatestCompressed, ArrivesSmallerAndDecoded) {
    const auto& c = GetParam();
    Scene scene;
    Release release = small_release();
    for (int i = 0; i < 200; ++i) release.files.push_back({.path = fmt::format("data/file{:03}.bin", i), .content = fmt::format("content {}", i)});
    auto published = scene.publish(release);
    const auto manifest_file = scene.store / "mac" / "latest.json";
    const auto plain_size = std::filesystem::file_size(manifest_file);
    if (c.precompressed) {
        ASSERT_EQ(std::system(fmt::format("gzip -k -9 '{}'", manifest_file.string()).c_str()), 0);
    }
    scene.serve(NginxOptions{.extra_server_config = c.server_config});

    auto latest = scene.installer().latest("mac");
    ASSERT_TRUE(latest) << latest.error().chain_form();
    EXPECT_EQ(*latest, published);
    auto log = scene.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_LT(log[0].bytes * 3, plain_size) << "sent " << log[0].bytes << " of " << plain_size << " bytes";
    if (c.precompressed) {
        EXPECT_EQ(log[0].bytes, std::filesystem::file_size(manifest_file.string() + ".gz"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerLatestCompressed,
    ::testing::Values(CompressedCase{"GzipStatic", "    gzip_static on;\n", true},
                      CompressedCase{"GzipOnTheFly", "    gzip on;\n    gzip_types application/json;\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
