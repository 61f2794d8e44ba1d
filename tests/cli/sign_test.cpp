// publish --sign and check/update --pubkey, run as a publisher and a
// player would: the real command, keys made by the real minisign, whose
// own -V checks what the command signed, and a real nginx.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/release_stamp.hpp"
#include "kivpatch/store.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/signing.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

struct SignScene {
    TempDir dir{"kiv-cli-sign"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";
    fs::path game = dir / "game";
    fs::path manifest = store / kivpatch::store::manifest_path("linux");
    fs::path signature = store / kivpatch::store::manifest_signature_path("linux");

    SignScene() {
        write_file(src / "bin/game", pattern_bytes(30000, 1));
        fs::permissions(src / "bin/game", fs::perms::owner_exec, fs::perm_options::add);
        write_file(src / "data/world.pak", pattern_bytes(200000, 2));
    }

    // `kivpatch publish` of `src` as `version`, with `input` on its standard input.
    RunResult publish_as(const std::string& version, std::vector<std::string> extra, std::string_view input = {}) const {
        std::vector<std::string> args{KIVPATCH_BIN, "publish", src.string(), "--store", store.string(), "--version",
                                      version, "--platform", "linux", "--launch", "bin/game"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(std::move(args), {}, input);
    }
    RunResult command(const char* name, const NginxServer& nginx, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{name, "--dir", game.string(), "--base", nginx.base_url(), "--ca-file",
                                      nginx.ca_file().string(), "--platform", "linux"};
        args.insert(args.end(), extra.begin(), extra.end());
        return kivpatch(std::move(args));
    }
    // What minisign itself says of the published signature.
    RunResult minisign_verify(const SigningKey& key) const {
        return run({"minisign", "-V", "-p", key.public_file.string(), "-m", manifest.string(), "-x", signature.string()});
    }
    // The stamp in the published signature, as minisign reads it.
    kivpatch::Result<kivpatch::ReleaseStamp> published_stamp(const SigningKey& key) const {
        auto verified = minisign_verify(key);
        if (verified.exit_code != 0) return kivpatch::fail_msg(verified.err + verified.out);
        auto comment = verified.out.substr(verified.out.find("Trusted comment: ") + 17);
        return kivpatch::manifest::read_release_stamp(comment.substr(0, comment.find('\n')));
    }
};

// The signature minisign accepts carries the release's platform, version
// and the time it was published, and a player with the key installs it.
TEST(PublishSign, KeyWithoutPasswordSignsWhatUpdateAccepts) {
    SignScene scene;
    auto key = make_signing_key(scene.dir / "keys");
    const auto before = static_cast<long long>(now_seconds());
    auto published = scene.publish_as("1.0.0", {"--sign", key.secret_file.string()});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    // minisign's chatter goes to standard error; the summary alone to standard output.
    EXPECT_TRUE(published.out.starts_with("published 1.0.0 for linux")) << published.out;

    auto stamp = scene.published_stamp(key);
    ASSERT_TRUE(stamp) << stamp.error().chain_form();
    EXPECT_EQ(stamp->platform, "linux");
    EXPECT_EQ(stamp->version, "1.0.0");
    EXPECT_GE(static_cast<long long>(stamp->published), before);
    EXPECT_LE(static_cast<long long>(stamp->published), static_cast<long long>(now_seconds()));
    EXPECT_FALSE(stamp->expires);
    // Nothing of the signing is left in the store but the signatures, the
    // kept copy's beside it for promote.
    std::vector<std::string> platform_dir;
    for (const auto& entry : fs::recursive_directory_iterator(scene.store / "linux"))
        platform_dir.push_back(entry.path().lexically_relative(scene.store / "linux").generic_string());
    std::sort(platform_dir.begin(), platform_dir.end());
    EXPECT_EQ(platform_dir, (std::vector<std::string>{"latest.json", "latest.json.minisig", "releases",
                                                      "releases/1.0.0.json", "releases/1.0.0.json.minisig"}));
    EXPECT_EQ(read_file(scene.store / "linux/releases/1.0.0.json.minisig"), read_file(scene.signature));

    NginxServer nginx({.root = scene.store});
    auto check = scene.command("check", nginx, {"--pubkey", key.public_file.string()});
    EXPECT_EQ(check.out, "{\"installed\":null,\"online\":true,\"needs_update\":true}\n") << check.err;
    auto update = scene.command("update", nginx, {"--pubkey", key.public_file.string()});
    ASSERT_EQ(update.exit_code, 0) << update.err;
    EXPECT_EQ(update.out, "1.0.0\n");
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json installed.json.minisig");
    EXPECT_EQ(read_file(scene.game / ".kiv" / "installed.json.minisig"), read_file(scene.signature));
}

// minisign reads the password from standard input when it is not a
// terminal. A wrong one stops the publish before anything a reader sees
// changes: the last release and its signature stay as they were.
TEST(PublishSign, PasswordProtectedKeyReadsThePasswordFromStandardInput) {
    SignScene scene;
    auto key = make_signing_key(scene.dir / "keys", "correct horse");
    auto first = scene.publish_as("1.0.0", {"--sign", key.secret_file.string()}, "correct horse\n");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(scene.minisign_verify(key).exit_code, 0);
    const auto manifest = read_file(scene.manifest);
    const auto signature = read_file(scene.signature);

    write_file(scene.src / "data/world.pak", pattern_bytes(200000, 3));
    auto wrong = scene.publish_as("1.1.0", {"--sign", key.secret_file.string()}, "battery staple\n");
    EXPECT_NE(wrong.exit_code, 0);
    EXPECT_NE(wrong.err.find("kivpatch: signing " + scene.manifest.string() + ": minisign ended with status"),
              std::string::npos)
        << wrong.err;
    EXPECT_EQ(read_file(scene.manifest), manifest);
    EXPECT_EQ(read_file(scene.signature), signature);

    auto missing_key = scene.publish_as("1.1.0", {"--sign", (scene.dir / "nowhere.key").string()});
    EXPECT_NE(missing_key.exit_code, 0);
    EXPECT_NE(missing_key.err.find("reading " + (scene.dir / "nowhere.key").string()), std::string::npos)
        << missing_key.err;
}

// A signature by another key: the player keeps the installed release, and
// the command says why.
TEST(PublishSign, UpdateRefusesAReleaseSignedWithAnotherKey) {
    SignScene scene;
    auto key = make_signing_key(scene.dir / "keys");
    auto other = make_signing_key(scene.dir / "other-keys");
    ASSERT_EQ(scene.publish_as("1.0.0", {"--sign", key.secret_file.string()}).exit_code, 0);
    NginxServer nginx({.root = scene.store});
    const std::vector<std::string> pubkey{"--pubkey", key.public_file.string()};
    ASSERT_EQ(scene.command("update", nginx, pubkey).exit_code, 0);
    const auto record = read_file(scene.game / ".kiv" / "installed.json");

    write_file(scene.src / "data/world.pak", pattern_bytes(200000, 3));
    ASSERT_EQ(scene.publish_as("1.1.0", {"--sign", other.secret_file.string()}).exit_code, 0);
    auto update = scene.command("update", nginx, pubkey);
    EXPECT_NE(update.exit_code, 0);
    EXPECT_NE(update.err.find("kivpatch: verifying latest.json: the signature was made with another key"),
              std::string::npos)
        << update.err;
    auto check = scene.command("check", nginx, pubkey);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_TRUE(check.out.starts_with("{\"installed\":\"1.0.0\",\"online\":false,\"needs_update\":false,"
                                      "\"refused\":\"the signature was made with another key (key id "))
        << check.out;
    EXPECT_EQ(read_file(scene.game / ".kiv" / "installed.json"), record);
    EXPECT_EQ(read_file(scene.game / "data/world.pak"), pattern_bytes(200000, 2));

    auto bad_key = scene.command("update", nginx, {"--pubkey", scene.manifest.string()});
    EXPECT_NE(bad_key.exit_code, 0);
    EXPECT_NE(bad_key.err.find("reading " + scene.manifest.string() + ": the public key is not a minisign public key"),
              std::string::npos)
        << bad_key.err;
}

// A store published without a key, read without one: no signature file,
// none asked for, and ".kiv" holds the record alone. Publishing unsigned
// over a signed release takes the old signature away; a player with the
// key is then told the release has none.
TEST(PublishSign, UnsignedStoreAndPlayerAreAsBefore) {
    SignScene scene;
    auto key = make_signing_key(scene.dir / "keys");
    ASSERT_EQ(scene.publish_as("1.0.0", {"--sign", key.secret_file.string()}).exit_code, 0);
    ASSERT_TRUE(fs::exists(scene.signature));
    ASSERT_EQ(scene.publish_as("1.1.0", {}).exit_code, 0);
    EXPECT_FALSE(fs::exists(scene.signature));
    EXPECT_FALSE(fs::exists(scene.store / "linux/releases/1.1.0.json.minisig"));
    EXPECT_TRUE(fs::exists(scene.store / "linux/releases/1.0.0.json.minisig"));

    NginxServer nginx({.root = scene.store});
    auto update = scene.command("update", nginx);
    ASSERT_EQ(update.exit_code, 0) << update.err;
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");
    EXPECT_EQ(nginx.count("/linux/latest.json.minisig"), 0u);

    auto refused = scene.command("update", nginx, {"--pubkey", key.public_file.string()});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("verifying latest.json: latest.json has no signature"), std::string::npos)
        << refused.err;
}

// --expires stamps an expiry that many days on; while it lies ahead the
// release installs. A signature past its expiry (a mirror that stopped
// updating) is refused, and check says so rather than "offline".
TEST(PublishSign, ExpiryIsStampedAndAnExpiredReleaseIsRefused) {
    SignScene scene;
    auto key = make_signing_key(scene.dir / "keys");
    auto published = scene.publish_as("1.0.0", {"--sign", key.secret_file.string(), "--expires", "30"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    auto stamp = scene.published_stamp(key);
    ASSERT_TRUE(stamp) << stamp.error().chain_form();
    ASSERT_TRUE(stamp->expires);
    EXPECT_EQ(*stamp->expires, stamp->published + 30 * 86400);
    NginxServer nginx({.root = scene.store});
    const std::vector<std::string> pubkey{"--pubkey", key.public_file.string()};
    ASSERT_EQ(scene.command("update", nginx, pubkey).exit_code, 0);

    sign_file(key, scene.manifest, release_comment("linux", "1.0.0", 1797146716, 1797146903));
    const std::string reason =
        "latest.json expired at 2026-12-13T07:28:23Z (published at 2026-12-13T07:25:16Z): the server is serving an "
        "out-of-date release";
    auto check = scene.command("check", nginx, pubkey);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(check.out, "{\"installed\":\"1.0.0\",\"online\":false,\"needs_update\":false,\"refused\":\"" +
                             reason + "\"}\n");
    auto update = scene.command("update", nginx, pubkey);
    EXPECT_NE(update.exit_code, 0);
    EXPECT_NE(update.err.find("kivpatch: verifying latest.json: " + reason), std::string::npos) << update.err;
}

TEST(PublishSign, ExpiresNeedsSignAndADayCount) {
    SignScene scene;
    auto key = make_signing_key(scene.dir / "keys");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--expires", "30"}, "--expires needs --sign"},
        {{"--sign", key.secret_file.string(), "--expires", "0"}, "--expires must be 1 to 3650 days, not 0"},
        {{"--sign", key.secret_file.string(), "--expires", "3651"}, "--expires must be 1 to 3650 days, not 3651"},
        {{"--sign", key.secret_file.string(), "--expires", "week"}, "--expires needs a whole number, not 'week'"},
    };
    for (const auto& [extra, message] : cases) {
        auto result = scene.publish_as("1.0.0", extra);
        EXPECT_EQ(result.exit_code, 2) << message;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(scene.store));
}

// Promoting a release signed before the latest one does not roll players
// back: their launchers refuse the older signature. The publisher is told
// so, and what to do instead, before anything changes.
TEST(PromoteSigned, AnOlderSignatureNeedsForceAndSaysWhatPlayersWillSee) {
    SignScene scene;
    auto key = make_signing_key(scene.dir / "keys");
    ASSERT_EQ(scene.publish_as("1.2.0", {"--sign", key.secret_file.string()}).exit_code, 0);
    write_file(scene.src / "data/world.pak", pattern_bytes(200000, 3));
    ASSERT_EQ(scene.publish_as("1.3.0", {"--sign", key.secret_file.string()}).exit_code, 0);
    // The kept 1.2.0 signed an hour before, as it would have been.
    const fs::path kept = scene.store / "linux/releases/1.2.0.json";
    sign_file(key, kept, release_comment("linux", "1.2.0", now_seconds() - 3600));
    NginxServer nginx({.root = scene.store});
    const std::vector<std::string> pubkey{"--pubkey", key.public_file.string()};
    ASSERT_EQ(scene.command("update", nginx, pubkey).exit_code, 0);
    const auto latest = read_file(scene.manifest);

    RunResult result = kivpatch({"promote", "--store", scene.store.string(), "--platform", "linux", "1.2.0"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("launchers that have 1.3.0 refuse it as older"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("publish the files of 1.2.0 again as a new version (or use --force"), std::string::npos)
        << result.err;
    EXPECT_EQ(read_file(scene.manifest), latest);

    result = kivpatch({"promote", "--store", scene.store.string(), "--platform", "linux", "--force", "1.2.0"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with("kivpatch: warning: 1.2.0 was signed")) << result.err;
    EXPECT_EQ(read_file(scene.manifest), read_file(kept));
    // What the warning said: the player on 1.3.0 is refused the release.
    const RunResult check = scene.command("check", nginx, pubkey);
    EXPECT_TRUE(check.out.starts_with(R"({"installed":"1.3.0","online":false,"needs_update":false,"refused":)"))
        << check.out << check.err;

    // Forward again: the newer signature needs no --force.
    result = kivpatch({"promote", "--store", scene.store.string(), "--platform", "linux", "1.3.0"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace kiv::testing
