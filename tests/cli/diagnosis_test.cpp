// What the command says when something outside it goes wrong: why a check
// found the server offline, which file a system error was about, and who
// is asking the server.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/signing.hpp"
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
    // Sets the scene up below `dir` (a small disk at `disk`) and returns
    // the command's arguments; the server is nginx's base URL.
    std::vector<std::string> (*scene)(const fs::path& dir, const fs::path& disk, const std::string& server);
    // The whole message after "kivpatch: ", a regular expression in which
    // {dir} and {disk} stand for the two folders.
    const char* message;
    bool needs_small_disk;
};

void PrintTo(const SystemErrorCase& c, std::ostream* out) { *out << c.name; }

class SystemErrors : public ::testing::TestWithParam<SystemErrorCase> {};

// A source tree an ordinary user can read.
void write_source(const fs::path& src, std::size_t bytes) {
    write_file(src / "bin/game", "#!/bin/sh\n");
    write_file(src / "data.pak", pattern_bytes(bytes, 9));
    for (const auto& p : {src, src / "bin", src / "bin/game"}) ::chmod(p.c_str(), 0755);
    ::chmod((src / "data.pak").c_str(), 0644);
}

std::vector<std::string> publish_args(const fs::path& src, const fs::path& store) {
    return {"publish", src.string(), "--store", store.string(), "--version", "1.0.0", "--platform", "linux",
            "--launch", "bin/game"};
}

// The test CA, where an ordinary user may read it.
fs::path readable_ca(const fs::path& dir) {
    const auto copy = dir / "ca.pem";
    fs::copy_file(test_ca().ca_file, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0644);
    return copy;
}

std::vector<std::string> update_args(const fs::path& dir, const fs::path& game, const std::string& server) {
    return {"update", "--dir", game.string(), "--base", server, "--platform", "linux", "--ca-file",
            readable_ca(dir).string()};
}

std::string regex_escape(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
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
    write_source(dir / "release", 1000);
    publish(dir / "release", dir / "served", "1.0.0");
    NginxServer nginx({.root = dir / "served"});

    auto args = c.scene(dir.path(), disk.path(), nginx.base_url());
    args.insert(args.begin(), KIVPATCH_BIN);
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto result = run(args);

    EXPECT_EQ(result.exit_code, 1);
    std::string expected = c.message;
    for (auto [name, path] : {std::pair{"{dir}", dir.path()}, std::pair{"{disk}", disk.path()}}) {
        for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name)) {
            expected.replace(at, std::string_view(name).size(), regex_escape(path.string()));
        }
    }
    EXPECT_TRUE(std::regex_search(result.err, std::regex("(^|\n)kivpatch: " + expected + "\n$"))) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemErrors,
    ::testing::Values(
        SystemErrorCase{"PublishIntoAStoreNotOurs",
                        [](const fs::path& dir, const fs::path&, const std::string&) {
                            write_source(dir / "src", 1000);
                            fs::create_directories(dir / "store");
                            return publish_args(dir / "src", dir / "store");
                        },
                        R"((creating|writing) {dir}/store/chunks\S*: Permission denied \(os error 13\))", false},
        SystemErrorCase{"PublishIntoAFullStore",
                        [](const fs::path& dir, const fs::path& disk, const std::string&) {
                            write_source(dir / "src", 4 * 1024 * 1024);
                            return publish_args(dir / "src", disk / "store");
                        },
                        R"(writing {disk}/store/chunks/\S+: No space left on device \(os error 28\))", true},
        SystemErrorCase{"UpdateIntoAFolderNotOurs",
                        [](const fs::path& dir, const fs::path&, const std::string& server) {
                            fs::create_directories(dir / "locked");
                            return update_args(dir, dir / "locked/game", server);
                        },
                        R"(creating {dir}/locked/game: Permission denied \(os error 13\))", false},
        SystemErrorCase{"UpdateWithARecordNotOurs",
                        [](const fs::path& dir, const fs::path&, const std::string& server) {
                            // The player's folder, but its .kiv taken over by root.
                            fs::create_directories(dir / "game/.kiv");
                            ::chown((dir / "game").c_str(), 65534, 65534);
                            ::chmod((dir / "game/.kiv").c_str(), 0755);
                            return update_args(dir, dir / "game", server);
                        },
                        R"(creating {dir}/game/\.kiv/staging: Permission denied \(os error 13\))",
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a mistake is made: a published store (with a release of
// "linux"), nginx serving it over HTTPS and the same nginx in plain HTTP
// on another port.
struct Mistake {
    fs::path dir;
    std::string https;
    std::string plain;  // "127.0.0.1:PORT", no scheme
};

struct HintCase {
    const char* name;
    std::vector<std::string> (*args)(const Mistake& m);
    int status;
    // What standard error holds, {plain} standing for the plain address.
    const char* says;
};

void PrintTo(const HintCase& c, std::ostream* out) { *out << c.name; }

class MistakeMessages : public ::testing::TestWithParam<HintCase> {};

std::vector<std::string> install_args(const char* command, const Mistake& m, const std::string& base) {
    return {command, "--dir", (m.dir / "game").string(), "--base", base, "--platform", "linux", "--ca-file",
            test_ca().ca_file.string()};
}

// A mistake a player or publisher easily makes gets a message that names
// the fix, not the error of the layer it tripped.
TEST_P(MistakeMessages, PointToTheFix) {
    const auto& c = GetParam();
    TempDir dir("kiv-cli-mistakes");
    write_source(dir / "src", 1000);
    publish(dir / "src", dir / "store", "1.0.0");
    const std::uint16_t plain_port = free_port();
    const std::string plain = "127.0.0.1:" + std::to_string(plain_port);
    NginxServer nginx({.root = dir / "store", .extra_server_config = "    listen " + plain + ";\n"});
    const Mistake m{.dir = dir.path(), .https = nginx.base_url(), .plain = plain};

    const RunResult result = kivpatch(c.args(m));

    EXPECT_EQ(result.exit_code, c.status) << result.err;
    std::string says = c.says;
    if (auto at = says.find("{plain}"); at != std::string::npos) says.replace(at, 7, plain);
    if (auto at = says.find("{plain}"); at != std::string::npos) says.replace(at, 7, plain);
    EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MistakeMessages,
    ::testing::Values(
        HintCase{"UpdateHttpsAgainstPlainHttp",
                 [](const Mistake& m) { return install_args("update", m, "https://" + m.plain); }, 1,
                 "kivpatch: the server at https://{plain} answered in plain HTTP, not HTTPS; try http://{plain}\n"},
        HintCase{"CheckHttpsAgainstPlainHttp",
                 [](const Mistake& m) { return install_args("check", m, "https://" + m.plain); }, 0,
                 "kivpatch: the server at https://{plain} answered in plain HTTP, not HTTPS; try http://{plain}\n"},
        HintCase{"BaseWithoutScheme", [](const Mistake& m) { return install_args("update", m, m.plain); }, 2,
                 "kivpatch: --base must be an https:// or http:// URL, not '{plain}' (did you mean "
                 "https://{plain}?)\n"},
        HintCase{"SecretKeyAsPubkey",
                 [](const Mistake& m) {
                     const auto key = make_signing_key(m.dir / "keys");
                     auto args = install_args("update", m, m.https);
                     args.insert(args.end(), {"--pubkey", key.secret_file.string()});
                     return args;
                 },
                 2, "is a minisign secret key; --pubkey takes the public key (the .pub file minisign made beside it)"},
        HintCase{"GcWithoutAStore",
                 [](const Mistake& m) { return std::vector<std::string>{"gc", "--store", (m.dir / "nosuchstore").string()}; },
                 1, "kivpatch: there is no store at "},
        HintCase{"PromoteWithoutAStore",
                 [](const Mistake& m) {
                     return std::vector<std::string>{"promote", "--store", (m.dir / "nosuchstore").string(), "1.0.0"};
                 },
                 1, "kivpatch: there is no store at "},
        HintCase{"LaunchTypo",
                 [](const Mistake& m) {
                     return std::vector<std::string>{"publish", (m.dir / "src").string(), "--store", (m.dir / "store").string(),
                                                     "--version", "1.0.1", "--platform", "linux", "--launch", "bin/gmae"};
                 },
                 1, "kivpatch: --launch bin/gmae names no published file (did you mean bin/game?)\n"},
        HintCase{"PlatformInCapitals",
                 [](const Mistake& m) {
                     return std::vector<std::string>{"publish", (m.dir / "src").string(), "--store", (m.dir / "store").string(),
                                                     "--version", "1.0.1", "--platform", "Linux", "--launch", "bin/game"};
                 },
                 2, "(did you mean 'linux'?)\n"},
        HintCase{"StoreInsideAStore",
                 [](const Mistake& m) {
                     return std::vector<std::string>{"publish", (m.dir / "src").string(), "--store",
                                                     (m.dir / "store/linux").string(), "--version", "1.0.1",
                                                     "--platform", "linux", "--launch", "bin/game"};
                 },
                 1, "/store/linux lies inside the store "}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing of a refused name or nested store is left behind.
TEST(PublishRefusals, LeaveTheStoreAsItWas) {
    TempDir dir("kiv-cli-refusals");
    write_source(dir / "src", 1000);
    publish(dir / "src", dir / "store", "1.0.0");
    const auto before = all_files(dir / "store");
    for (const char* platform : {"Linux", "lin_ux"}) {
        EXPECT_EQ(kivpatch({"publish", (dir / "src").string(), "--store", (dir / "store").string(), "--version", "1.0.1",
                            "--platform", platform, "--launch", "bin/game"})
                      .exit_code,
                  2);
    }
    EXPECT_EQ(kivpatch({"publish", (dir / "src").string(), "--store", (dir / "store/linux/sub").string(), "--version",
                        "1.0.1", "--platform", "linux", "--launch", "bin/game"})
                  .exit_code,
              1);
    EXPECT_EQ(all_files(dir / "store"), before);
}

}  // namespace
}  // namespace kiv::testing
