/*
 * Exercises the store commands publish, promote and gc on releases of one linux game. The Releases
 * fixture writes a source tree whose launcher and world.pak vary with a seed while common.pak is
 * the same for every seed, so releases share those chunks. Its helpers map a version to its kept
 * manifest and to the chunk objects that manifest names. The tests cover several behaviours: each
 * publish keeps a copy beside latest.json, an older or changed version needs --force, and promote
 * rolls updates back and carries a kept signature along. They also check that gc is a dry run
 * unless --delete is given and spares what kept releases need, and that promote refuses a release
 * whose objects are gone.
 */
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivpatch/store.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// A store with releases of one game, and a source tree to publish more.
struct Releases {
    TempDir dir{"kiv-cli-releases"};
    fs::path src = dir / "src";
    fs::path store = dir / "store";
    fs::path latest = store / kivpatch::store::manifest_path("linux");

    // Only writes the source tree for the seed; nothing is published until a test calls publish or
    // try_publish.
    explicit Releases(unsigned seed = 1) { write_release(seed); }

    void write_release(unsigned seed) {
        write_file(src / "bin/game", "#!/bin/sh\n# build " + std::to_string(seed) + "\n");
        ::chmod((src / "bin/game").c_str(), 0755);
        // The seed selects world.pak's pattern, so each seed gives it new chunks.
        write_file(src / "data/world.pak", pattern_bytes(200000, seed));
        // A fixed seed of 99 makes common.pak identical in every release, so its chunks are
        // shared.
        write_file(src / "data/common.pak", pattern_bytes(100000, 99));
    }

    // Store path of the copy of a version's manifest that publish keeps.
    fs::path kept(const std::string& version) const {
        return store / kivpatch::store::release_path("linux", version);
    }

    // Returns the result without asserting on it, so tests can inspect refusals; extra flags such
    // as --force go after the fixed ones.
    RunResult try_publish(const std::string& version, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"publish", src.string(), "--store", store.string(), "--version", version,
                                      "--platform", "linux", "--launch", "bin/game", "--chunk-size", "64K"};
        args.insert(args.end(), extra.begin(), extra.end());
        return kivpatch(std::move(args));
    }

    // Store-relative paths of every chunk object that the version's kept manifest names; a set, so
    // a chunk used twice counts once.
    std::set<std::string> objects_of(const std::string& version) const {
        std::set<std::string> out;
        for (const auto& file : load_manifest(kept(version)).files)
            for (const auto& chunk : file.chunks) out.insert(kivpatch::store::chunk_path(chunk.hash));
        return out;
    }

    // Every file under the chunk directory, prefixed with chunks_dir so the paths take the same
    // form as objects_of's.
    std::set<std::string> objects() const {
        std::set<std::string> out;
        for (const auto& path : all_files(store / kivpatch::store::chunks_dir))
            out.insert((fs::path(kivpatch::store::chunks_dir) / path).generic_string());
        return out;
    }
};

TEST(PublishReleases, KeepsEachReleaseBesideTheLatest) {
    Releases r;
    publish(r.src, r.store, "1.0.0");
    EXPECT_EQ(read_file(r.kept("1.0.0")), read_file(r.latest));
    r.write_release(2);
    publish(r.src, r.store, "1.1.0");
    EXPECT_EQ(read_file(r.kept("1.1.0")), read_file(r.latest));
    EXPECT_EQ(load_manifest(r.kept("1.0.0")).version, "1.0.0");

    // The kept copy is written first: when it cannot be, latest.json is
    // left as it was.
    const std::string before = read_file(r.latest);
    // A directory standing at 1.2.0's kept path makes writing the kept copy fail before
    // latest.json is touched.
    fs::create_directories(r.kept("1.2.0"));
    r.write_release(3);
    const RunResult blocked = r.try_publish("1.2.0");
    EXPECT_EQ(blocked.exit_code, 1);
    // The error names the path that could not be written.
    EXPECT_NE(blocked.err.find(r.kept("1.2.0").string()), std::string::npos) << blocked.err;
    EXPECT_EQ(read_file(r.latest), before);

    // Rolled back from 1.1.0, then 1.1.0 again with other content: the
    // kept copy says it was published before.
    fs::remove(r.kept("1.2.0"));
    ASSERT_EQ(kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "1.0.0"}).exit_code, 0);
    const RunResult changed = r.try_publish("1.1.0");
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_TRUE(changed.err.ends_with(
        "\nkivpatch: 1.1.0 is already published for linux with other content (use --force to replace it)\n"))
        << changed.err;
    EXPECT_EQ(load_manifest(r.latest).version, "1.0.0");
}

struct SuccessionCase {
    const char* name;
    const char* version;       // published over 1.1.0
    bool same_content;         // as 1.1.0's
    const char* refusal;       // empty: accepted without --force
};

class PublishSuccession : public ::testing::TestWithParam<SuccessionCase> {};

TEST_P(PublishSuccession, AnOlderOrChangedVersionNeedsForce) {
    const auto& c = GetParam();
    Releases r;
    publish(r.src, r.store, "1.0.0");
    r.write_release(2);
    publish(r.src, r.store, "1.1.0");
    // same_content false rewrites the source with seed 3, which differs from 1.1.0's seed 2 tree.
    if (!c.same_content) r.write_release(3);

    const std::string before = read_file(r.latest);
    RunResult result = r.try_publish(c.version);
    // An empty refusal means the publish must succeed without --force.
    if (std::string(c.refusal).empty()) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(load_manifest(r.latest).version, c.version);
        return;
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.ends_with(std::string("kivpatch: ") + c.refusal + "\n")) << result.err;
    EXPECT_EQ(read_file(r.latest), before);

    // The refused publish must then go through with --force and leave a kept copy equal to
    // latest.json.
    result = r.try_publish(c.version, {"--force"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(load_manifest(r.latest).version, c.version);
    EXPECT_EQ(read_file(r.kept(c.version)), read_file(r.latest));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishSuccession,
    ::testing::Values(
        SuccessionCase{"Newer", "1.2.0", false, ""},
        SuccessionCase{"SameAgain", "1.1.0", true, ""},
        SuccessionCase{"SameWithOtherContent", "1.1.0", false,
                       "1.1.0 is already published for linux with other content (use --force to replace it)"},
        SuccessionCase{"Older", "1.0.1", true,
                       "1.0.1 is older than the published 1.1.0 of linux (use --force to publish it anyway)"},
        SuccessionCase{"PreReleaseOfCurrent", "1.1.0-rc.1", true,
                       "1.1.0-rc.1 is older than the published 1.1.0 of linux (use --force to publish it anyway)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A publisher rolls back, and players' updates follow.
TEST(PromoteRelease, RollsBackWhatPlayersInstall) {
    Releases r;
    publish(r.src, r.store, "1.0.0");
    // Digests of the 1.0.0 tree, taken before seed 2 rewrites the source.
    const auto v1 = tree_digests(r.src);
    r.write_release(2);
    publish(r.src, r.store, "1.1.0");
    NginxServer nginx({.root = r.store});
    const fs::path game = r.dir / "game";
    auto update = [&] {
        return kivpatch({"update", "--dir", game.string(), "--base", nginx.base_url(), "--ca-file",
                         nginx.ca_file().string(), "--platform", "linux"});
    };
    // update prints the installed version on stdout.
    ASSERT_EQ(update().out, "1.1.0\n");

    RunResult result = kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "1.0.0"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "1.0.0 is now the latest release of linux (was 1.1.0)\n");
    EXPECT_EQ(read_file(r.latest), read_file(r.kept("1.0.0")));
    result = update();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "1.0.0\n");
    // After the rollback, the install holds exactly the 1.0.0 bytes again.
    EXPECT_EQ(tree_digests(game), v1);

    result = kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "2.0.0"});
    EXPECT_EQ(result.exit_code, 1);
    // An unknown version is refused, and the message lists the versions that are kept.
    EXPECT_EQ(result.err, "kivpatch: " + r.store.string() + " keeps no release 2.0.0 for linux (kept: 1.0.0, 1.1.0)\n");
    // Without --platform, promote exits 2 rather than the 1 used for the refusals above.
    result = kivpatch({"promote", "--store", r.store.string(), "latest"});
    EXPECT_EQ(result.exit_code, 2);
}

// A signature kept with a release goes with it; a stale one never stays
// beside a manifest it does not sign. Signed and checked by minisign itself.
TEST(PromoteRelease, CarriesAKeptSignatureAlong) {
    Releases r;
    publish(r.src, r.store, "1.0.0");
    r.write_release(2);
    publish(r.src, r.store, "1.1.0");
    const fs::path key = r.dir / "key", pub = r.dir / "key.pub";
    // -W creates a key without a password, so the commands below run unattended.
    run_checked({"minisign", "-G", "-W", "-s", key.string(), "-p", pub.string()});
    // Signs the kept 1.0.0 manifest, leaving its .minisig beside it.
    run_checked({"minisign", "-S", "-s", key.string(), "-m", r.kept("1.0.0").string()});
    // A stale signature beside latest.json that does not sign 1.0.0's manifest.
    write_file(r.latest.string() + ".minisig", "a signature of 1.1.0\n");

    ASSERT_EQ(kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "1.0.0"}).exit_code, 0);
    EXPECT_EQ(read_file(r.latest.string() + ".minisig"), read_file(r.kept("1.0.0").string() + ".minisig"));
    // minisign itself accepts the carried signature for the promoted latest.json.
    const RunResult verified = run({"minisign", "-V", "-p", pub.string(), "-m", r.latest.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;

    // 1.1.0 has no kept signature, so promoting it must remove the one that 1.0.0 left.
    ASSERT_EQ(kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "1.1.0"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(r.latest.string() + ".minisig"));
}

TEST(StoreGc, DryRunByDefaultAndNeverTouchesWhatKeptReleasesNeed) {
    Releases r;
    publish(r.src, r.store, "1.0.0");
    r.write_release(2);
    publish(r.src, r.store, "1.1.0");
    r.write_release(3);
    publish(r.src, r.store, "1.2.0");
    // An object no release names (a publish refused half-way leaves such).
    write_file(r.store / kivpatch::store::chunk_path(std::string(64, 'a').replace(0, 2, "ab")), "stray object");
    const auto all = r.objects();

    // Without --keep no kept release goes, so only the stray object is counted, and without
    // --delete nothing is removed.
    RunResult result = kivpatch({"gc", "--store", r.store.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "would remove 1 of " + std::to_string(all.size()) +
                              " chunk objects, 12 B (12 bytes), and 0 kept releases; run with --delete to remove them\n");
    EXPECT_EQ(r.objects(), all);

    // Keep one besides the latest; 1.2.0 is rolled back to 1.1.0 first, so
    // the latest is not the newest, and 1.2.0 is the one kept.
    ASSERT_EQ(kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "1.1.0"}).exit_code, 0);
    // needed is the union of what 1.1.0 and 1.2.0 name; every other object, and its size, should
    // go.
    std::set<std::string> needed = r.objects_of("1.1.0");
    for (const auto& object : r.objects_of("1.2.0")) needed.insert(object);
    std::uint64_t free_bytes = 0;
    std::size_t goes = 0;
    for (const auto& object : all) {
        if (needed.count(object)) continue;
        free_bytes += fs::file_size(r.store / object);
        ++goes;
    }
    ASSERT_GE(goes, 2u);  // 1.0.0's own world.pak chunks, and the stray one

    result = kivpatch({"gc", "--store", r.store.string(), "--keep", "1"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("would remove " + std::to_string(goes) + " of "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("(" + std::to_string(free_bytes) + " bytes), and 1 kept release (linux/releases/1.0.0.json)"),
              std::string::npos)
        << result.out;
    // A dry run with --keep still removes nothing.
    EXPECT_EQ(r.objects(), all);

    result = kivpatch({"gc", "--store", r.store.string(), "--keep", "1", "--delete"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // rfind at position 0 tests that the output starts with "removed".
    EXPECT_EQ(result.out.rfind("removed " + std::to_string(goes) + " of ", 0), 0u) << result.out;
    EXPECT_EQ(r.objects(), needed);
    EXPECT_FALSE(fs::exists(r.kept("1.0.0")));
    EXPECT_TRUE(fs::exists(r.kept("1.1.0")) && fs::exists(r.kept("1.2.0")));

    // What is left still installs, and both kept releases can still be promoted.
    NginxServer nginx({.root = r.store});
    // The objects that remain are enough to install latest 1.1.0 from scratch.
    result = kivpatch({"update", "--dir", (r.dir / "game").string(), "--base", nginx.base_url(), "--ca-file",
                       nginx.ca_file().string(), "--platform", "linux"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "1.2.0"}).exit_code, 0);
    // With 1.2.0 promoted and --keep 0, only the objects of latest 1.2.0 may remain.
    EXPECT_EQ(kivpatch({"gc", "--store", r.store.string(), "--keep", "0", "--delete"}).exit_code, 0);
    EXPECT_EQ(r.objects(), r.objects_of("1.2.0"));
}

// A kept release whose objects were removed behind gc's back (by hand, or
// by another tool) is not made the latest.
TEST(PromoteRelease, RefusesAReleaseWhoseObjectsAreGone) {
    Releases r;
    publish(r.src, r.store, "1.0.0");
    r.write_release(2);
    publish(r.src, r.store, "1.1.0");
    const std::string before = read_file(r.latest);
    // Removes the objects that 1.0.0 alone names, leaving those it shares with 1.1.0.
    for (const auto& object : r.objects_of("1.0.0"))
        if (!r.objects_of("1.1.0").count(object)) fs::remove(r.store / object);
    const RunResult result = kivpatch({"promote", "--store", r.store.string(), "--platform", "linux", "1.0.0"});
    EXPECT_EQ(result.exit_code, 1);
    // The message starts with the release and platform, then reports the objects the store lacks.
    EXPECT_EQ(result.err.rfind("kivpatch: 1.0.0 for linux needs ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" chunk objects that " + r.store.string() + " lacks"), std::string::npos) << result.err;
    // The refused promote leaves latest.json byte for byte as it was.
    EXPECT_EQ(read_file(r.latest), before);
}

}  // namespace
}  // namespace kiv::testing
