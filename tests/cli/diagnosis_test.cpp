// What the command says when something outside it goes wrong: why a check
// found the server offline, which file a system error was about, and who
// is asking the server.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/small_disk.hpp"
#include "kivtest/temp_dir.hpp"
#include "kivtest/test_ca.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

struct OfflineCase {
    const char* name;
    // What the store holds under linux/latest.json; null: nothing.
    const char* manifest;
    // Null: no server at all.
    bool server;
    // The cause after "kivpatch: offline: " (a regular expression);
    // {url} stands for the manifest's URL.
    const char* cause;
};

void PrintTo(const OfflineCase& c, std::ostream* out) { *out << c.name; }

class CheckOffline : public ::testing::TestWithParam<OfflineCase> {};

// Standard output stays the record a script reads; the reason goes to
// standard error for the person at the terminal.
TEST_P(CheckOffline, ExplainsTheCauseOnStandardError) {
    const auto& c = GetParam();
    TempDir dir("kiv-cli-offline");
    if (c.manifest != nullptr) write_file(dir / "store/linux/latest.json", c.manifest);
    fs::create_directories(dir / "store");
    std::unique_ptr<NginxServer> nginx;
    if (c.server) nginx = std::make_unique<NginxServer>(NginxOptions{.root = dir / "store"});
    const std::string base = nginx ? nginx->base_url() : "https://127.0.0.1:" + std::to_string(free_port());

    auto result = kivpatch({"check", "--dir", (dir / "game").string(), "--base", base, "--platform", "linux",
                            "--ca-file", test_ca().ca_file.string()});

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{\"installed\":null,\"online\":false,\"needs_update\":false}\n");
    const std::string url = base + "/linux/latest.json";
    std::string cause = std::regex_replace(std::string(c.cause), std::regex("\\{url\\}"),
                                           std::regex_replace(url, std::regex("[.]"), "[.]"));
    EXPECT_TRUE(std::regex_search(result.err, std::regex("(^|\n)kivpatch: offline: " + cause + "\n$"))) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOffline,
    ::testing::Values(OfflineCase{"NoServer", nullptr, false, "fetching {url}: .*[Cc]ould(n't| not) connect.*"},
                      OfflineCase{"NoRelease", nullptr, true, "fetching {url}: .*404.*"},
                      OfflineCase{"NotAManifest", "<html>maintenance</html>", true, "parsing {url}: .+"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server can tell the command from the launcher (and from a browser):
// it refuses every other user agent here.
TEST(CheckUserAgent, IsKivpatchAndItsVersion) {
    TempDir dir("kiv-cli-agent");
    write_file(dir / "src/bin/game", "#!/bin/sh\n");
    ::chmod((dir / "src/bin/game").c_str(), 0755);
    publish(dir / "src", dir / "store", "1.0.0");
    NginxServer nginx({.root = dir / "store",
                       .extra_server_config = "    if ($http_user_agent != \"kivpatch/" KIV_VERSION "\") { return 403; }\n"});

    auto result = kivpatch({"check", "--dir", (dir / "game").string(), "--base", nginx.base_url(), "--platform",
                            "linux", "--ca-file", nginx.ca_file().string()});

    EXPECT_EQ(result.out, "{\"installed\":null,\"online\":true,\"needs_update\":true}\n") << result.err;
}

struct SystemErrorCase {
    const char* name;
    // Sets the scene up below `dir` and returns the command's arguments.
    std::vector<std::string> (*scene)(const fs::path& dir, const fs::path& small_disk);
    // The whole message after "kivpatch: "; {dir} and {disk} stand for the two folders.
    const char* message;
    bool needs_small_disk;
};

void PrintTo(const SystemErrorCase& c, std::ostream* out) { *out << c.name; }

class SystemErrors : public ::testing::TestWithParam<SystemErrorCase> {};

void write_source(const fs::path& src, std::size_t bytes) {
    write_file(src / "bin/game", "#!/bin/sh\n");
    ::chmod((src / "bin/game").c_str(), 0755);
    write_file(src / "data.pak", pattern_bytes(bytes, 9));
}

std::vector<std::string> publish_args(const fs::path& src, const fs::path& store) {
    return {"publish", src.string(), "--store", store.string(), "--version", "1.0.0", "--platform", "linux",
            "--launch", "bin/game"};
}

// A system error never arrives alone: the action and the file it was
// about come first. The command runs as an ordinary user (nobody) where
// the scene is about permissions, since root may write anywhere.
TEST_P(SystemErrors, NameTheActionAndThePath) {
    const auto& c = GetParam();
    TempDir dir("kiv-cli-errors");
    ::chmod(dir.path().c_str(), 0755);
    SmallDisk disk(2 * 1024 * 1024);
    if (c.needs_small_disk && !disk.mounted()) GTEST_SKIP() << disk.why_not();

    auto args = c.scene(dir.path(), disk.path());
    args.insert(args.begin(), KIVPATCH_BIN);
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto result = run(args);

    EXPECT_EQ(result.exit_code, 1);
    std::string expected = std::regex_replace(std::string(c.message), std::regex("\\{dir\\}"), dir.path().string());
    expected = std::regex_replace(expected, std::regex("\\{disk\\}"), disk.path().string());
    EXPECT_EQ(result.err, "kivpatch: " + expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemErrors,
    ::testing::Values(
        SystemErrorCase{"PublishIntoAStoreNotOurs",
                        [](const fs::path& dir, const fs::path&) {
                            write_source(dir / "src", 1000);
                            fs::create_directories(dir / "store");
                            ::chmod((dir / "src").c_str(), 0755);
                            ::chmod((dir / "src/bin").c_str(), 0755);
                            ::chmod((dir / "src/data.pak").c_str(), 0644);
                            return publish_args(dir / "src", dir / "store");
                        },
                        "creating {dir}/store/chunks: Permission denied (os error 13)", false},
        SystemErrorCase{"PublishIntoAFullStore",
                        [](const fs::path& dir, const fs::path& disk) {
                            write_source(dir / "src", 4 * 1024 * 1024);
                            ::chmod((dir / "src").c_str(), 0755);
                            ::chmod((dir / "src/bin").c_str(), 0755);
                            ::chmod((dir / "src/data.pak").c_str(), 0644);
                            return publish_args(dir / "src", disk / "store");
                        },
                        "writing {disk}/store/chunks/.+: No space left on device (os error 28)", true},
        SystemErrorCase{"UpdateIntoAFolderNotOurs",
                        [](const fs::path& dir, const fs::path&) -> std::vector<std::string> {
                            fs::create_directories(dir / "locked");
                            return {"verify", "--dir", (dir / "locked/game").string()};
                        },
                        "reading {dir}/locked/game/.kiv/installed.json: No such file or directory (os error 2)",
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
