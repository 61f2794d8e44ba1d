/*
 * Serves a manifest altered by one of four tampers over an installed 1.0.0 game and checks that
 * the launcher refuses it at the parsing step. Each Tamper edits a copy of the server's manifest,
 * which then overwrites the served linux/latest.json. Both update modes must then fail with the
 * same text, check must report the server offline, and neither the directory nor the shell's
 * events may change.
 */
#include <gtest/gtest.h>

#include <string>

#include "app_test_support.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/json.hpp"
#include "kivtest/files.hpp"

namespace kiv::testing {
namespace {

// A served manifest the reader refuses.
struct Tamper {
    const char* name;
    void (*apply)(kivpatch::Manifest&);
};

void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

class LauncherRefusedManifest : public ::testing::TestWithParam<Tamper> {};

// The player sees "parsing <url>" and keeps the game as it was: no
// version answered, nothing written, and `check` shows the server as
// unreachable rather than a game that needs an update forever.
TEST_P(LauncherRefusedManifest, UpdateFailsWhileParsingAndChangesNothing) {
    // The server offers 1.1.0 over a 1.0.0 install, so an accepted manifest would start real work.
    ContentServer server(sample_release("1.1.0"));
    kivpatch::Manifest tampered = server.manifest;
    GetParam().apply(tampered);
    // Only the served file changes; server.manifest still holds the untampered copy.
    write_file(server.store / "linux" / "latest.json", tampered.to_bytes());
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", sample_release("1.0.0"));
    const auto before = snapshot(tmp.path());
    Session session(tmp.path());

    auto update = session.call("update", R"({"repair":false})", server.settings());
    EXPECT_FALSE(update.ok) << update.payload;
    EXPECT_EQ(update.payload,
              kivpatch::json_quote("parsing " + kivpatch::Installer("/", server.nginx->base_url()).manifest_url("linux")));
    auto repair = session.call("update", R"({"repair":true})", server.settings());
    EXPECT_FALSE(repair.ok) << repair.payload;
    EXPECT_EQ(repair.payload, update.payload);

    // A refused manifest makes check keep the installed version with online and needs_update both
    // false.
    auto check = session.call("check", "{}", server.settings());
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.payload, R"({"installed":"1.0.0","online":false,"needs_update":false})");
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_TRUE(session.shell->events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRefusedManifest,
    ::testing::Values(Tamper{"Record", [](kivpatch::Manifest& m) { m.files[1].path = ".kiv/installed.json"; }},
                      Tamper{"Staging", [](kivpatch::Manifest& m) { m.files[0].path = ".kiv/staging/bin/game"; }},
                      Tamper{"SizeAboveChunks", [](kivpatch::Manifest& m) { m.files[1].size += 1; }},
                      Tamper{"SizeBelowChunks", [](kivpatch::Manifest& m) { m.files[1].size -= 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
