// Signed manifests: keys and signatures made by the real minisign, the
// store served by nginx (or the fault server where the manifest must
// change between two requests).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine_scene.hpp"
#include "kivpatch/check.hpp"
#include "kivpatch/json.hpp"
#include "kivpatch/release_stamp.hpp"
#include "kivtest/signing.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

Release mac_release(std::string version = "2.0.0") {
    return Release{.version = std::move(version),
                   .platform = "mac",
                   .launch = "Kiv.app",
                   .files = {{.path = "Kiv.app", .content = "#!/bin/sh\n", .exec = true},
                             {.path = "data/a.pak", .content = pattern_bytes(100000, 4)}}};
}

struct SignedScene : Scene {
    SigningKey key = make_signing_key(store / "keys");
    fs::path manifest_file = store / "mac" / "latest.json";

    // Publishes `release` and signs it as a publisher would.
    kivpatch::Manifest publish_signed(const Release& release, unsigned long long published, const SigningKey* by = nullptr) {
        auto manifest = publish(release);
        sign_file(by ? *by : key, manifest_file, release_comment("mac", release.version, published));
        return manifest;
    }
    kivpatch::install::InstallerOptions signed_options() const {
        auto o = options();
        o.content_key = key.public_key();
        return o;
    }
    kivpatch::Installer signed_installer() const { return kivpatch::Installer(game.path(), base_url(), signed_options()); }

    // Serves a signed 1.0.0, stamped at 2000, and installs it.
    kivpatch::Installer installed_signed(Reports& reports) {
        publish_signed(mac_release("1.0.0"), 2000);
        serve();
        auto installer = signed_installer();
        auto first = installer.latest("mac");
        EXPECT_TRUE(first) << first.error().chain_form();
        if (first) {
            EXPECT_TRUE(update(installer, *first, kivpatch::Mode::quick, reports));
        }
        return installer;
    }
};

TEST(SignedManifest, GoodSignatureIsKeptBesideTheRecord) {
    SignedScene scene;
    scene.publish_signed(mac_release(), 2000);
    scene.serve();
    auto installer = scene.signed_installer();

    auto latest = installer.latest("mac");
    ASSERT_TRUE(latest) << latest.error().chain_form();
    const std::string signature = read_file(scene.manifest_file.string() + ".minisig");
    EXPECT_EQ(latest->signature, signature);
    // The two travel side by side, so the log has them in either order.
    auto log = scene.requests();
    ASSERT_EQ(log.size(), 2u);
    if (log[0].path != "/mac/latest.json") std::swap(log[0], log[1]);
    EXPECT_EQ(log[0].path, "/mac/latest.json");
    EXPECT_EQ(log[1].path, "/mac/latest.json.minisig");
    EXPECT_TRUE(log[1].target.starts_with("/mac/latest.json.minisig?t=")) << log[1].target;

    Reports reports;
    ASSERT_TRUE(scene.update(installer, *latest, kivpatch::Mode::quick, reports));
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json installed.json.minisig");
    EXPECT_EQ(read_file(installer.record_signature_path()), signature);
    // The record keeps its own format: the signature is not in it.
    EXPECT_EQ(read_file(installer.record_path()), latest->to_bytes());

    // The launcher's check reads the manifest its own compact way, under
    // the same signature.
    auto checked = kivpatch::install::check(installer, "mac", {});
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->online) << (checked->offline_cause ? checked->offline_cause->chain_form() : "");
    EXPECT_FALSE(checked->needs_update);
}

// Without a key nothing changes: one request, no signature looked for
// (not even a stray one on the server), and ".kiv" holds the record alone.
// A signature left by an earlier signed install goes with the next one.
TEST(SignedManifest, WithoutAKeyNoSignatureIsFetchedOrKept) {
    SignedScene scene;
    scene.publish_signed(mac_release("1.0.0"), 1000);
    scene.serve();
    Reports reports;
    auto signed_installer = scene.signed_installer();
    auto first = signed_installer.latest("mac");
    ASSERT_TRUE(first) << first.error().chain_form();
    ASSERT_TRUE(scene.update(signed_installer, *first, kivpatch::Mode::quick, reports));
    ASSERT_TRUE(fs::exists(signed_installer.record_signature_path()));

    scene.publish(mac_release("1.1.0"));
    const auto before = scene.requests().size();
    auto installer = scene.installer();
    auto latest = installer.latest("mac");
    ASSERT_TRUE(latest) << latest.error().chain_form();
    EXPECT_TRUE(latest->signature.empty());
    auto log = scene.requests();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().path, "/mac/latest.json");
    ASSERT_TRUE(scene.update(installer, *latest, kivpatch::Mode::quick, reports));
    EXPECT_EQ(list_dir(scene.game / ".kiv"), "installed.json");
}

struct Refusal {
    const char* name;
    // Changes the signed store; the scene's key is the one configured.
    std::function<void(SignedScene&)> spoil;
    const char* reason;  // the message under "verifying latest.json"
    std::size_t manifest_requests = 1;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// The two reads below each take the clock, which may have ticked a second
// between them; the refusals are the same apart from that reading.
std::string without_clock(std::string text) {
    static constexpr std::string_view marker = "this computer's clock (";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const auto open = at + marker.size();
        const auto close = text.find(')', open);
        if (close == std::string::npos) break;
        text.replace(open, close - open, "now");
    }
    return text;
}

class SignedManifestRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(SignedManifestRefused, IsAnErrorOfLatest) {
    const auto& c = GetParam();
    SignedScene scene;
    scene.publish_signed(mac_release(), 2000);
    c.spoil(scene);
    scene.serve();

    auto latest = scene.signed_installer().latest("mac");
    ASSERT_FALSE(latest);
    const auto& messages = latest.error().messages();
    ASSERT_GE(messages.size(), 2u) << latest.error().chain_form();
    EXPECT_EQ(messages[0], "verifying latest.json");
    EXPECT_NE(latest.error().chain_form().find(c.reason), std::string::npos) << latest.error().chain_form();
    EXPECT_EQ(scene.nginx->count("/mac/latest.json"), c.manifest_requests);
    EXPECT_TRUE(fs::is_empty(scene.game.path()));

    // The check, which reads the manifest its own way, refuses it alike.
    auto checked = kivpatch::install::check(scene.signed_installer(), "mac", {});
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->online);
    ASSERT_TRUE(checked->offline_cause);
    EXPECT_EQ(without_clock(checked->offline_cause->chain_form()), without_clock(latest.error().chain_form()));
    // The server answered: the check tells a refusal from being offline.
    ASSERT_TRUE(checked->refused);
    EXPECT_EQ(without_clock(*checked->refused), without_clock(messages.back()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedManifestRefused,
    ::testing::Values(
        Refusal{"Missing", [](SignedScene& s) { fs::remove(s.manifest_file.string() + ".minisig"); },
                "latest.json has no signature (https://127.0.0.1:"},
        Refusal{"OtherKey",
                [](SignedScene& s) {
                    auto other = make_signing_key(s.store / "other-keys");
                    sign_file(other, s.manifest_file, release_comment("mac", "2.0.0", 2000));
                },
                "the signature was made with another key"},
        // One byte of the manifest changed after signing (still a valid
        // manifest); fetched twice, as a publisher's race would be.
        Refusal{"TamperedManifest",
                [](SignedScene& s) {
                    auto bytes = read_file(s.manifest_file);
                    bytes.replace(bytes.find("2.0.0"), 5, "2.0.1");
                    write_file(s.manifest_file, bytes);
                },
                "the signature does not match latest.json", 2},
        Refusal{"OtherPlatform",
                [](SignedScene& s) { sign_file(s.key, s.manifest_file, release_comment("linux", "2.0.0", 2000)); },
                "the signature is for platform linux, not mac"},
        Refusal{"OtherVersion",
                [](SignedScene& s) { sign_file(s.key, s.manifest_file, release_comment("mac", "1.9.0", 2000)); },
                "the signature is for version 1.9.0, but latest.json is version 2.0.0"},
        Refusal{"NoPublishedTime",
                [](SignedScene& s) { sign_file(s.key, s.manifest_file, "platform:mac\tversion:2.0.0"); },
                "the signature names no published"},
        Refusal{"MinisignDefaultComment",
                [](SignedScene& s) { sign_file(s.key, s.manifest_file, "timestamp:2000\tfile:latest.json"); },
                "the signature names no platform"},
        Refusal{"NotASignature",
                [](SignedScene& s) { write_file(s.manifest_file.string() + ".minisig", "{\"signature\":1}\n"); },
                "the signature is not a minisign signature"},
        // The signature is checked before the bytes are parsed, so what
        // the server put in their place is never read.
        Refusal{"UnsignedBodyIsNotParsed",
                [](SignedScene& s) { write_file(s.manifest_file, "{\"version\": [not json"); },
                "the signature does not match latest.json", 2},
        Refusal{"StampedBeyondTheSkew",
                [](SignedScene& s) {
                    sign_file(s.key, s.manifest_file, release_comment("mac", "2.0.0", now_seconds() + 2 * 86400));
                },
                "more than a day after this computer's clock"},
        Refusal{"StampedInTheYear2100",
                [](SignedScene& s) { sign_file(s.key, s.manifest_file, release_comment("mac", "2.0.0", 4102444800)); },
                "latest.json is stamped as published at 2100-01-01T00:00:00Z, more than a day after this computer's "
                "clock ("},
        Refusal{"Expired",
                [](SignedScene& s) {
                    sign_file(s.key, s.manifest_file, release_comment("mac", "2.0.0", 1797146716, 1797146903));
                },
                "latest.json expired at 2026-12-13T07:28:23Z (published at 2026-12-13T07:25:16Z): the server is "
                "serving an out-of-date release"},
        Refusal{"ExpiresNotANumber",
                [](SignedScene& s) {
                    sign_file(s.key, s.manifest_file, "platform:mac\tversion:2.0.0\tpublished:2000\texpires:soon");
                },
                "the signature's expires time 'soon' is not a number of seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

// Installed at published time 2000; the server then offers a release
// signed at `published`.
struct Replay {
    const char* name;
    unsigned long long published;
    bool accepted;
    const char* iso = "";  // `published` as the refusal writes it
};

void PrintTo(const Replay& c, std::ostream* os) { *os << c.name; }

class SignedManifestReplay : public ::testing::TestWithParam<Replay> {};

TEST_P(SignedManifestReplay, OlderThanTheInstalledReleaseIsRefused) {
    const auto& c = GetParam();
    SignedScene scene;
    scene.publish_signed(mac_release("2.0.0"), 2000);
    scene.serve();
    auto installer = scene.signed_installer();
    Reports reports;
    auto installed = installer.latest("mac");
    ASSERT_TRUE(installed) << installed.error().chain_form();
    ASSERT_TRUE(scene.update(installer, *installed, kivpatch::Mode::quick, reports));

    scene.publish_signed(mac_release("1.0.0"), c.published);
    auto latest = installer.latest("mac");
    if (c.accepted) {
        ASSERT_TRUE(latest) << latest.error().chain_form();
        ASSERT_TRUE(scene.update(installer, *latest, kivpatch::Mode::quick, reports));
        EXPECT_EQ(installer.installed()->version, "1.0.0");
        EXPECT_EQ(read_file(installer.record_signature_path()), latest->signature);
        return;
    }
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error().chain_form(),
              fmt::format("verifying latest.json: latest.json (version 1.0.0, published at {}) is older than the "
                          "installed release (version 2.0.0, published at 1970-01-01T00:33:20Z)",
                          c.iso));
    EXPECT_EQ(installer.installed()->version, "2.0.0");
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedManifestReplay,
                         ::testing::Values(Replay{"Older", 1999, false, "1970-01-01T00:33:19Z"}, Replay{"Same", 2000, true},
                                           Replay{"Newer", 2001, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A release stamped far ahead is refused and never kept, so it cannot
// become the floor that refuses every later release. Within the skew a
// fast publishing clock is accepted, as is a release that has not yet
// expired.
TEST(SignedManifest, StampFromTheFutureIsNeitherAcceptedNorKept) {
    SignedScene scene;
    Reports reports;
    auto installer = scene.installed_signed(reports);
    ASSERT_FALSE(HasFailure());
    const std::string kept = read_file(installer.record_signature_path());

    scene.publish_signed(mac_release("2.0.0"), 4102444800);
    auto future = installer.latest("mac");
    ASSERT_FALSE(future);
    EXPECT_NE(future.error().chain_form().find("stamped as published at 2100-01-01T00:00:00Z"), std::string::npos)
        << future.error().chain_form();
    EXPECT_EQ(read_file(installer.record_signature_path()), kept);

    const auto now = now_seconds();
    scene.publish(mac_release("2.1.0"));
    sign_file(scene.key, scene.manifest_file, release_comment("mac", "2.1.0", now + 3600, now + 86400));
    auto next = installer.latest("mac");
    ASSERT_TRUE(next) << next.error().chain_form();
    ASSERT_TRUE(scene.update(installer, *next, kivpatch::Mode::quick, reports));
    EXPECT_EQ(installer.installed()->version, "2.1.0");
}

// A future-dated signature kept by an engine that still accepted one sets
// no floor: the next release, published now, is taken.
TEST(SignedManifest, KeptSignatureFromTheFutureSetsNoFloor) {
    SignedScene scene;
    Reports reports;
    auto installer = scene.installed_signed(reports);
    ASSERT_FALSE(HasFailure());
    const fs::path record_copy = scene.store / "record.json";
    write_file(record_copy, read_file(installer.record_path()));
    sign_file(scene.key, record_copy, release_comment("mac", "1.0.0", 4102444800));
    write_file(installer.record_signature_path(), read_file(record_copy.string() + ".minisig"));

    scene.publish_signed(mac_release("1.1.0"), now_seconds());
    auto next = installer.latest("mac");
    ASSERT_TRUE(next) << next.error().chain_form();
    EXPECT_EQ(next->version, "1.1.0");
}

// The old manifest read just before the publisher put the new one (whose
// signature is already there) in place: the second look sees both new.
// Both looks ask for the manifest and its signature at once: the server
// answers the manifest only once the signature's request has arrived,
// which a reader asking one after the other never lets happen.
TEST(SignedManifest, SignatureOfTheNextManifestIsReadAgainOnceSideBySide) {
    SignedScene scene;
    scene.publish_signed(mac_release("1.0.0"), 1000);
    const std::string old_bytes = read_file(scene.manifest_file);
    scene.publish_signed(mac_release("2.0.0"), 2000);
    auto& server = scene.serve_faults();
    server.rule("/mac/latest.json",
                fmt::format(R"([{{"body": {}, "after": {{"/mac/latest.json.minisig": 1}}, "after_seconds": 5}},
                                {{"after": {{"/mac/latest.json.minisig": 2}}, "after_seconds": 5}}])",
                            kivpatch::json_quote(old_bytes)));

    auto latest = scene.signed_installer().latest("mac");
    ASSERT_TRUE(latest) << latest.error().chain_form();
    EXPECT_EQ(latest->version, "2.0.0");
    EXPECT_EQ(server.count("/mac/latest.json"), 2u);
    EXPECT_EQ(server.count("/mac/latest.json.minisig"), 2u);
}

// When both fail, the manifest's failure is the one told, as when the
// signature was asked for only after it: a server that is down reads as
// "fetching" the manifest, not as a missing signature.
TEST(SignedManifest, ManifestFailureWinsOverTheSignatures) {
    SignedScene scene;
    scene.publish_signed(mac_release(), 2000);
    const std::string manifest_url = scene.signed_installer().manifest_url("mac");
    auto down = scene.signed_installer().latest("mac");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().short_form(), "fetching " + manifest_url);

    auto& server = scene.serve_faults();
    server.rule("/mac/latest.json", R"([{"status": 500}])");
    server.rule("/mac/latest.json.minisig", R"([{"status": 404}])");
    auto failed = scene.signed_installer().latest("mac");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().short_form(), "fetching " + server.base_url() + "/mac/latest.json");
    EXPECT_NE(failed.error().chain_form().find("the server answered with status 500"), std::string::npos)
        << failed.error().chain_form();
}

// The trusted-comment reader on its own: what a hand-made or hostile
// comment can hold.
TEST(ReleaseStampReading, TakesTheThreeFieldsOnceEach) {
    using kivpatch::manifest::read_release_stamp;
    using kivpatch::manifest::ReleaseStamp;
    const std::pair<const char*, ReleaseStamp> good[] = {
        {"platform:mac\tversion:1.2.0\tpublished:1700000000", {"mac", "1.2.0", 1700000000}},
        {"published:7\tfile:x\tversion:v 2\tplatform:linux", {"linux", "v 2", 7}},
        {"platform:\tversion:\tpublished:0", {"", "", 0}},
        {"platform:a:b\tversion:1\tpublished:18446744073709551615", {"a:b", "1", 18446744073709551615ull}},
        {"platform:mac\tversion:1\tpublished:5\texpires:9", {"mac", "1", 5, 9}},
        {"expires:0\tplatform:mac\tversion:1\tpublished:5", {"mac", "1", 5, 0}},
    };
    for (const auto& [comment, stamp] : good) {
        auto read = read_release_stamp(comment);
        ASSERT_TRUE(read) << comment << ": " << read.error().chain_form();
        EXPECT_EQ(*read, stamp) << comment;
        EXPECT_EQ(read_release_stamp(*kivpatch::manifest::release_comment(stamp)), stamp) << comment;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"", "the signature names no platform"},
        {"platform:mac version:1 published:1", "the signature names no version"},
        {"platform:mac\tversion:1\tpublished:1\tplatform:linux", "the signature names its platform twice"},
        {"platform:mac\tversion:1\tpublished:", "published time '' is not a number of seconds"},
        {"platform:mac\tversion:1\tpublished:-1", "published time '-1' is not a number of seconds"},
        {"platform:mac\tversion:1\tpublished:+1", "published time '+1' is not a number of seconds"},
        {"platform:mac\tversion:1\tpublished:18446744073709551616", "is not a number of seconds"},
        {"platform:mac\tversion:1\tpublished:12 ", "is not a number of seconds"},
        {"platform:mac\tversion:1\tpublished:1\texpires:-9", "expires time '-9' is not a number of seconds"},
        {"platform:mac\tversion:1\tpublished:1\texpires:2\texpires:3", "the signature names its expires twice"},
    };
    for (const auto& [comment, reason] : bad) {
        auto read = read_release_stamp(comment);
        ASSERT_FALSE(read) << comment;
        EXPECT_NE(read.error().chain_form().find(reason), std::string::npos) << read.error().chain_form();
    }
    EXPECT_FALSE(kivpatch::manifest::release_comment({"mac", "1.0\tpublished:9", 1}));
}

TEST(ReleaseStampReading, TimesAreWrittenInUtc) {
    using kivpatch::manifest::utc_text;
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1797146716, "2026-12-13T07:25:16Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "253402300800 seconds after 1970"},
        {18446744073709551615ull, "18446744073709551615 seconds after 1970"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace kiv::testing
