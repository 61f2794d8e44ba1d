// Finding a newer release: which documents, statuses and endpoints lead to
// an update, and which end quietly with the bundle untouched.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivtest/files.hpp"
#include "commands/self_update.hpp"
#include "update_scene.hpp"

namespace kiv::testing {
namespace {

// The single progress event expected before the restart, with zero counts.
constexpr const char* launcher_event = R"({"phase":"launcher","done":0,"total":0})";

// The search resumes just past the inserted text, so a replacement that contains `from` is not
// replaced again and cannot loop. For example, replacing "{url}" with "x{url}" in "{url}" gives
// "x{url}" and stops.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One release document served as latest.json, the endpoints the config lists, and whether an
// update must follow.
struct DocumentCase {
    const char* name;
    // "{url}" and "{signature}" stand for a good, signed 1.1.0 release.
    const char* document;
    // Paths on the server, asked in order; "unreachable" is a closed port.
    std::vector<const char*> endpoints;
    // True when the run must install the new bundle and restart; false when it must end quietly
    // with success and the old bundle kept.
    bool updates;
};

void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class SelfUpdateDocument : public ::testing::TestWithParam<DocumentCase> {};

// Each case gives a success answer either way; only the events, restarts, installed executable and
// archive downloads tell an update from a quiet end.
TEST_P(SelfUpdateDocument, UpdatesOnlyForANewerReleaseOfThisPlatform) {
    const auto& c = GetParam();
    UpdateScene scene;
    // The signature's trusted comment carries version 1.1.0, which matches the documents that
    // announce 1.1.0.
    auto release = scene.publish("release.tar.gz", pack(bundle_entries("new")), scene.key,
                                 "timestamp:1700000000\tversion:1.1.0");
    scene.serve_document(replace_all(replace_all(c.document, "{url}", release.url), "{signature}", release.signature));
    // Served with a 200 status but not as JSON, for the case where an unreadable document must
    // fall through to the next endpoint.
    write_file(scene.www / "garbage.json", "<html>not a release</html>");
    std::vector<std::string> endpoints;
    for (std::string path : c.endpoints) {
        // A port with nothing listening, so the connection itself fails, unlike /broken.json,
        // which answers 500.
        endpoints.push_back(path == "unreachable" ? fmt::format("https://127.0.0.1:{}/launcher/latest.json", free_port())
                                                  : scene.url(path));
    }

    auto answer = scene.run(scene.config(endpoints));

    ASSERT_TRUE(answer) << answer.error();
    // Whether or not it updated, the install directory holds only the bundle, with no leftovers
    // beside it.
    EXPECT_EQ(scene.install_dir_listing(), "kiv-wardens");
    if (c.updates) {
        ASSERT_EQ(scene.shell->events().size(), 1u);
        EXPECT_EQ(scene.shell->events()[0].name, "progress");
        EXPECT_EQ(scene.shell->events()[0].payload, launcher_event);
        EXPECT_EQ(scene.restarts(), 1u);
        EXPECT_EQ(scene.installed_executable(), executable_text("new"));
    } else {
        EXPECT_TRUE(scene.shell->events().empty());
        EXPECT_EQ(scene.restarts(), 0u);
        EXPECT_EQ(scene.installed_executable(), executable_text("old"));
        // A quiet end must not even download the archive, so refusal happens from the document
        // alone.
        EXPECT_EQ(scene.nginx->count("/launcher/release.tar.gz"), 0u);
    }
}

// The usual single endpoint; the multi-endpoint cases list their own paths.
const std::vector<const char*> doc{"/launcher/latest.json"};

// The fallback cases show which failures move on to the next endpoint: a 500, a closed port and an
// unreadable body do. A 204 ends the search, and the second endpoint is not used.
// FullKeyBeforeShortKey updates only if the full "-app" key wins, because the short key's archive
// URL does not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateDocument,
    ::testing::Values(
        DocumentCase{"SameVersion", R"({"version":"1.0.0","platforms":{"linux-x86_64-app":{"url":"{url}","signature":"{signature}"}}})",
                     doc, false},
        DocumentCase{"SameVersionWithV", R"({"version":"v1.0.0","url":"{url}","signature":"{signature}"})", doc, false},
        DocumentCase{"SameVersionOtherBuild", R"({"version":"1.0.0+build.9","url":"{url}","signature":"{signature}"})", doc,
                     false},
        DocumentCase{"OlderVersion", R"({"version":"0.9.12","url":"{url}","signature":"{signature}"})", doc, false},
        DocumentCase{"PreReleaseOfRunning", R"({"version":"1.0.0-rc.2","url":"{url}","signature":"{signature}"})", doc,
                     false},
        DocumentCase{"NewerVersion", R"({"version":"1.1.0","notes":"Faster","pub_date":"2024-05-01T12:30:00+02:00","platforms":{
                        "linux-x86_64-app":{"url":"{url}","signature":"{signature}"}}})",
                     doc, true},
        DocumentCase{"ShortKeyOnly", R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"{url}","signature":"{signature}"}}})",
                     doc, true},
        DocumentCase{"FullKeyBeforeShortKey",
                     R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"{url}.missing","signature":"x"},
                        "linux-x86_64-app":{"url":"{url}","signature":"{signature}"}}})",
                     doc, true},
        DocumentCase{"OtherPlatformOnly",
                     R"({"version":"1.1.0","platforms":{"darwin-aarch64":{"url":"{url}","signature":"{signature}"}}})", doc,
                     false},
        DocumentCase{"TopLevelArchive", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})", doc, true},
        DocumentCase{"NameAndLeadingVs", R"({"name":"vv1.1.0","url":"{url}","signature":"{signature}","extra":{}})", doc,
                     true},
        DocumentCase{"InvalidPubDate",
                     R"({"version":"1.1.0","pub_date":"1 May 2024","url":"{url}","signature":"{signature}"})", doc, false},
        DocumentCase{"NoContentEndsTheSearch", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})",
                     {"/empty.json", "/launcher/latest.json"}, false},
        DocumentCase{"ServerErrorThenSecondEndpoint", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})",
                     {"/broken.json", "/launcher/latest.json"}, true},
        DocumentCase{"UnreachableThenSecondEndpoint", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})",
                     {"unreachable", "/launcher/latest.json"}, true},
        DocumentCase{"UnreadableThenSecondEndpoint", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})",
                     {"/garbage.json", "/launcher/latest.json"}, true},
        DocumentCase{"Unreachable", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})", {"unreachable"}, false},
        DocumentCase{"ServerErrorOnly", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})", {"/broken.json"},
                     false},
        DocumentCase{"NotFoundOnly", R"({"version":"1.1.0","url":"{url}","signature":"{signature}"})", {"/nothing.json"},
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each configuration is broken in one way: no endpoints, a plain-HTTP endpoint, a bad public key,
// no platform keys, or a version that is not semver. Each still answers success, without any
// request or shell record.
TEST(SelfUpdateSetup, UnusableConfigurationAnswersNull) {
    UpdateScene scene;
    scene.serve_document("{}");
    std::vector<self_update::UpdaterConfig> configs(5, scene.config());
    configs[0].endpoints.clear();
    configs[1].endpoints = {"http://127.0.0.1:1/launcher/latest.json"};
    configs[2].pubkey = "not a key";
    configs[3].platform_keys.clear();
    configs[4].current_version = "one";
    for (const auto& config : configs) EXPECT_TRUE(scene.run(config));
    // A configuration that failed to be built is passed in; it too must answer success and leave
    // the shell untouched.
    EXPECT_TRUE(app::self_update(app::AppHandle(scene.shell), kivpatch::fail_msg("no bundle")));
    EXPECT_TRUE(scene.shell->log().empty());
    EXPECT_EQ(scene.nginx->requests().size(), 0u);
}

}  // namespace
}  // namespace kiv::testing
