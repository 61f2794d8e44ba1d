// A launcher built with a content key, against a store signed by the
// real minisign: it installs what the key signed, and a refused signature
// leaves the player the installed game, with the reason on the screen
// rather than an unreachable server.

#include <gtest/gtest.h>

#include <string>

#include "app_test_support.hpp"
#include "kivpatch/json.hpp"
#include "kivtest/files.hpp"
#include "kivtest/signing.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

struct SignedServer {
    ContentServer server{sample_release("1.1.0")};
    TempDir keys{"kiv-app-keys"};
    SigningKey key = make_signing_key(keys / "publisher");
    fs::path manifest = server.store / "linux" / "latest.json";

    app::Settings settings() const {
        auto s = server.settings();
        s.installer.content_key = key.public_key();
        return s;
    }
};

TEST(LauncherSignedRelease, InstallsWhatTheKeySigned) {
    SignedServer signed_server;
    sign_file(signed_server.key, signed_server.manifest, release_comment("linux", "1.1.0", 1700000000));
    TempDir tmp("kiv-app");
    Session session(tmp.path());

    auto check = session.call("check", "{}", signed_server.settings());
    EXPECT_EQ(check.payload, R"({"installed":null,"online":true,"needs_update":true})");
    auto update = session.call("update", R"({"repair":false})", signed_server.settings());
    ASSERT_TRUE(update.ok) << update.payload;
    EXPECT_EQ(update.payload, R"("1.1.0")");
    EXPECT_EQ(read_file(tmp / "game" / ".kiv" / "installed.json.minisig"),
              read_file(signed_server.manifest.string() + ".minisig"));
}

TEST(LauncherSignedRelease, RefusedSignatureLeavesTheInstalledGamePlayable) {
    SignedServer signed_server;
    auto other = make_signing_key(signed_server.keys / "intruder");
    sign_file(other, signed_server.manifest, release_comment("linux", "1.1.0", 1700000000));
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", sample_release("1.0.0"));
    const auto before = snapshot(tmp.path());
    Session session(tmp.path());

    auto check = session.call("check", "{}", signed_server.settings());
    EXPECT_TRUE(check.ok);
    EXPECT_TRUE(check.payload.starts_with(R"({"installed":"1.0.0","online":false,"needs_update":false,)"
                                          R"("refused":"the signature was made with another key (key id )"))
        << check.payload;
    // Only reached when the page is asked for an update all the same.
    auto update = session.call("update", R"({"repair":false})", signed_server.settings());
    EXPECT_FALSE(update.ok);
    EXPECT_EQ(update.payload, kivpatch::json_quote("verifying latest.json"));
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_TRUE(session.shell->events().empty());
}

// A mirror that stopped updating keeps serving a release past its expiry:
// the check says so, and the installed game stays playable.
TEST(LauncherSignedRelease, ExpiredReleaseIsReportedAsSuch) {
    SignedServer signed_server;
    sign_file(signed_server.key, signed_server.manifest, release_comment("linux", "1.1.0", 1797146716, 1797146903));
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", sample_release("1.0.0"));
    const auto before = snapshot(tmp.path());
    Session session(tmp.path());

    auto check = session.call("check", "{}", signed_server.settings());
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.payload, R"({"installed":"1.0.0","online":false,"needs_update":false,)"
                             R"("refused":"latest.json expired at 2026-12-13T07:28:23Z (published at )"
                             R"(2026-12-13T07:25:16Z): the server is serving an out-of-date release"})");
    EXPECT_EQ(snapshot(tmp.path()), before);
}

}  // namespace
}  // namespace kiv::testing
