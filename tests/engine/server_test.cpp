#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "engine_scene.hpp"
#include "kivpatch/check.hpp"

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
    const char* outer;  // "fetching" or "parsing"
};

void PrintTo(const LatestFailure& c, std::ostream* out) { *out << c.name; }


class InstallerLatestFailure : public ::testing::TestWithParam<LatestFailure> {};

// Whether the request, the body or the parse failed, the chain names the
// manifest's address once, outermost, and never with its query.
TEST_P(InstallerLatestFailure, NamesTheUrlOnceWithoutTheQuery) {
    const auto& c = GetParam();
    Scene scene;
    auto& server = scene.serve_faults();
    if (c.steps != nullptr) server.rule("/mac/latest.json", c.steps);
    auto options = scene.options();
    // Bodies of a few bytes arrive long before this deadline; the
    // trickled one of 40000 bytes cannot make its 2 s.
    options.manifest_allowance = std::chrono::seconds(1);
    options.manifest_min_rate = 40000;
    kivpatch::Installer installer(scene.game.path(), scene.base_url(), options);
    std::string url = scene.base_url() + "/mac/latest.json";

    auto latest = installer.latest("mac");
    ASSERT_FALSE(latest);
    const std::string chain = latest.error().chain_form();
    EXPECT_EQ(latest.error().short_form(), fmt::format("{} {}", c.outer, url));
    EXPECT_GE(latest.error().messages().size(), 2u);
    EXPECT_EQ(chain.find(url), chain.rfind(url)) << chain;
    EXPECT_EQ(chain.find("?t="), std::string::npos) << chain;
    EXPECT_EQ(server.count("/mac/latest.json"), 1u);  // one attempt, never retried
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerLatestFailure,
    ::testing::Values(LatestFailure{"NotFound", nullptr, "fetching"},
                      LatestFailure{"ServerError", R"([{"status":500}])", "fetching"},
                      LatestFailure{"ConnectionReset", R"([{"reset":true}])", "fetching"},
                      LatestFailure{"NotJson", R"([{"body":"<html>maintenance</html>"}])", "parsing"},
                      LatestFailure{"NotAManifest", R"([{"body":"{\"version\":1}"}])", "parsing"},
                      LatestFailure{"Truncated", R"([{"body":"{\"version\":\"1\",\"platform\":\"mac\"}","truncate":5}])", "fetching"},
                      LatestFailure{"OverTheLimit", R"([{"body_size":67108865}])", "fetching"},
                      LatestFailure{"PastItsDeadline", R"([{"body_size":40000,"rate":4000}])", "fetching"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server crawling just above the stall rule holds the manifest no longer
// than its deadline: the check offers what is installed, as when the
// server cannot be reached, and says why; an update fails naming the URL.
TEST(InstallerLatest, CrawlingManifestCountsAsOffline) {
    Scene scene;
    const auto release = small_release();
    scene.publish(release);
    scene.install_directly(release);
    scene.serve_faults().rule("/mac/latest.json", R"([{"rate":100}])");
    auto options = scene.options();
    options.manifest_allowance = std::chrono::seconds(1);
    options.manifest_min_rate = 100000;
    kivpatch::Installer installer(scene.game.path(), scene.base_url(), options);
    const std::string url = installer.manifest_url("mac");
    Reports reports;

    const auto started = std::chrono::steady_clock::now();
    auto checked = kivpatch::install::check(installer, "mac", reports.fn());
    ASSERT_TRUE(checked) << checked.error().chain_form();
    EXPECT_EQ(kivpatch::install::to_json(*checked), R"({"installed":"2.0.0","online":false,"needs_update":false})");
    ASSERT_TRUE(checked->offline_cause);
    EXPECT_TRUE(checked->offline_cause->chain_form().starts_with(fmt::format("fetching {}: only ", url)))
        << checked->offline_cause->chain_form();

    auto latest = installer.latest("mac");
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().short_form(), "fetching " + url);
    // The body alone would take well over ten seconds at this rate.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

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
