#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "app_test_support.hpp"
#include "config.hpp"
#include "kivpatch/json.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "launcher_log.hpp"
#include "platform.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

struct LogPlace {
    const char* name;
    const char* state_home;  // null: unset
    const char* home;        // null: unset
    const char* file;        // null: no place for a log
};

void PrintTo(const LogPlace& c, std::ostream* out) { *out << c.name; }

class LauncherLogPlace : public ::testing::TestWithParam<LogPlace> {};

TEST_P(LauncherLogPlace, FollowsTheXdgStateDirectory) {
    const auto& c = GetParam();
    auto set = [](const char* name, const char* value) {
        if (value == nullptr) ::unsetenv(name);
        else ::setenv(name, value, 1);
    };
    set("XDG_STATE_HOME", c.state_home);
    set("HOME", c.home);

    auto file = platform::log_file("com.example.launcher");
    if (c.file == nullptr) {
        EXPECT_FALSE(file);
    } else {
        ASSERT_TRUE(file) << file.error().chain_form();
        EXPECT_EQ(*file, fs::path(c.file));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherLogPlace,
    ::testing::Values(
        LogPlace{"StateHome", "/s/state", "/home/p", "/s/state/com.example.launcher/launcher.log"},
        LogPlace{"RelativeStateHomeIsIgnored", "state", "/home/p", "/home/p/.local/state/com.example.launcher/launcher.log"},
        LogPlace{"HomeAlone", nullptr, "/home/p", "/home/p/.local/state/com.example.launcher/launcher.log"},
        LogPlace{"Nowhere", nullptr, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The log never grows past two files of the rotation size, keeps the
// newest lines, and lives in a directory of the user's own.
TEST(LauncherLogFile, RotatesAndStaysSmall) {
    TempDir tmp("kiv-log");
    const auto file = tmp / "state" / "com.example.launcher" / "launcher.log";
    app::LauncherLog log(file, 1024);

    for (int i = 0; i < 200; ++i) log.write("update failed", "writing /games/x: line " + std::to_string(i) + "\nsecond");

    ASSERT_TRUE(fs::exists(file));
    EXPECT_LE(fs::file_size(file), 1024u);
    EXPECT_LE(fs::file_size(file.string() + ".1"), 1024u);
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
    const auto text = read_file(file);
    EXPECT_TRUE(std::regex_search(text, std::regex(
                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ update failed: writing /games/x: line 199 second\n$)")))
        << text;
    struct stat info {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The screen keeps its short texts; the log holds what a support desk
// needs: why the check found the server offline, and a failed update's
// whole chain.
TEST(LauncherLogFile, HoldsTheCausesBehindTheScreenTexts) {
    TempDir tmp("kiv-app-log");
    const auto log_file = tmp / "state" / "launcher.log";
    Session session(tmp / "data", log_file);
    const auto settings = offline_settings();
    const std::string url = settings.content_url + "/linux/latest.json";

    auto checked = session.call("check", "{}", settings);
    ASSERT_TRUE(checked.ok) << checked.payload;
    EXPECT_EQ(checked.payload, R"({"installed":null,"online":false,"needs_update":false})");
    auto updated = session.call("update", R"({"repair":false})", settings);
    ASSERT_FALSE(updated.ok);
    EXPECT_EQ(updated.payload, kivpatch::json_quote("fetching " + url));

    const auto text = read_file(log_file);
    const std::string quoted = std::regex_replace(url, std::regex("[.]"), "[.]");
    EXPECT_TRUE(std::regex_search(text, std::regex("Z check: offline: fetching " + quoted + ": .*connect.*\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Z update failed: fetching " + quoted + ": .*connect.*\n"))) << text;
}

// A server that accepts and never answers: an installed game is offered
// within the manifest's head limit (10 s) rather than after the 30 s
// stall rule, and the log says why it is offline.
TEST(LauncherLogFile, SilentServerCountsAsOfflineAtTheHeadLimit) {
    TempDir tmp("kiv-app-silent");
    install_directly(tmp / "data" / "game", sample_release("1.0.0"));
    FaultServer server;
    server.rule("/linux/latest.json", R"([{"delay":300}])");
    const auto log_file = tmp / "launcher.log";
    Session session(tmp / "data", log_file);
    auto settings = test_settings(server.base_url());
    settings.installer.manifest_head_limit = app::default_settings().installer.manifest_head_limit;

    auto checked = session.call("check", "{}", settings);

    ASSERT_TRUE(checked.ok) << checked.payload;
    EXPECT_EQ(checked.payload, R"({"installed":"1.0.0","online":false,"needs_update":false})");
    EXPECT_NE(read_file(log_file).find(": no response from the server within 10 s\n"), std::string::npos)
        << read_file(log_file);
}

// The content server sees who asks: the launcher's own name and version.
TEST(LauncherUserAgent, IsThePackageNameAndVersion) {
    TempDir store("kiv-agent-store");
    publish(store.path(), sample_release("1.0.0"));
    NginxServer nginx({.root = store.path(),
                       .extra_server_config = fmt::format("    if ($http_user_agent != \"{}/{}\") {{ return 403; }}\n",
                                                          config::package_name, config::version)});
    TempDir tmp("kiv-agent");
    Session session(tmp / "data");
    auto settings = test_settings(nginx.base_url());
    settings.installer.agent.user_agent = app::default_settings().installer.agent.user_agent;

    auto checked = session.call("check", "{}", settings);

    EXPECT_EQ(checked.payload, R"({"installed":null,"online":true,"needs_update":true})");
}

}  // namespace
}  // namespace kiv::testing
