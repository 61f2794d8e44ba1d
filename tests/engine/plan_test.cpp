/*
 * Tests of installer planning: each builds a Scene, usually installs a release straight to disk,
 * then alters the files, the record or the marker before calling plan with a manifest from
 * describe, a mode and a report callback. The resulting plan lists indices into the manifest's
 * files to fetch, recorded paths to remove and the download bytes, while the Reports object
 * collects progress per Phase. The last test writes record and latest.json pairs and checks that
 * install::check agrees with needs_update on the plan.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "engine_scene.hpp"
#include "kivpatch/check.hpp"
#include "kivpatch/hash.hpp"

namespace {

using namespace kiv::testing;
using kivpatch::Phase;

// Three files: one chunk shared by two of them, one chunk repeated.
Release base_release() {
    // The 1000-byte block is the first chunk of both bin/game and data/a.pak, and the 500-byte
    // block is the second and third chunk of a.pak, so the chunk_sizes split each file on those
    // borders; readme.txt gives no chunk_sizes.
    std::string shared = pattern_bytes(1000, 7);
    std::string repeated = pattern_bytes(500, 8);
    return Release{.version = "1.0.0",
                   .files = {{.path = "bin/game", .content = shared + pattern_bytes(3000, 1), .exec = true,
                              .chunk_sizes = {1000, 3000}},
                             {.path = "data/a.pak", .content = shared + repeated + repeated, .chunk_sizes = {1000, 500, 500}},
                             {.path = "readme.txt", .content = "read me\n"}}};
}

// Total bytes a full check digests; for base_release that is 4000 + 2000 + 8 = 6008.
std::uint64_t sum_sizes(const kivpatch::Manifest& m) {
    return std::accumulate(m.files.begin(), m.files.end(), std::uint64_t{0},
                           [](std::uint64_t s, const auto& f) { return s + f.size; });
}

// Chunks are keyed by hash, so one listed by several files or twice in one file adds its packed
// size only once; for each hash the entry seen last is kept.
std::uint64_t distinct_packed(const kivpatch::Manifest& m, const std::vector<std::size_t>& files) {
    std::map<std::string, std::uint32_t> seen;
    for (auto i : files) {
        for (const auto& c : m.files[i].chunks) seen[c.hash] = c.packed;
    }
    std::uint64_t sum = 0;
    for (const auto& [d, p] : seen) sum += p;
    return sum;
}

TEST(InstallerPlan, FreshInstallChecksEverythingInFull) {
    Scene scene;
    auto latest = describe(base_release());
    auto installer = scene.installer();
    Reports reports;
    auto plan = installer.plan(latest, kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan);
    // With no record, every file of the release is fetched, in manifest order.
    EXPECT_EQ(plan->fetch, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(plan->remove.empty());
    // The shared and the repeated chunk count once.
    EXPECT_EQ(plan->download_bytes, distinct_packed(latest, {0, 1, 2}));
    // Every checking report carries the same total, the size of all files, and done climbs to it.
    auto checking = reports.of(Phase::checking);
    ASSERT_EQ(checking.size(), 3u);
    for (const auto& p : checking) EXPECT_EQ(p.total, sum_sizes(latest));
    EXPECT_EQ(reports.max_done(Phase::checking), sum_sizes(latest));
    EXPECT_EQ(reports.size(), 3u);
}

TEST(InstallerPlan, UnchangedInstallIsQuickAndSilent) {
    Scene scene;
    auto release = base_release();
    scene.install_directly(release);
    Reports reports;
    auto plan = scene.installer().plan(describe(release), kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan);
    // Nothing to fetch, remove or download, and a quick check of an intact install sends no report
    // at all.
    EXPECT_EQ(*plan, kivpatch::Plan{});
    EXPECT_EQ(reports.size(), 0u);
}

// Same length, other bytes: the quick check trusts the record, a repair
// or a marker left by an interrupted transfer digests the file.
TEST(InstallerPlan, AlteredBytesAreSeenOnlyByAFullCheck) {
    Scene scene;
    auto release = base_release();
    scene.install_directly(release);
    // Same eight bytes long as the released readme.txt, differing only in case.
    write_file(scene.game / "readme.txt", "READ ME\n");
    auto latest = describe(release);
    auto installer = scene.installer();

    Reports quick;
    EXPECT_EQ(installer.plan(latest, kivpatch::Mode::quick, quick.fn())->fetch, std::vector<std::size_t>{});
    EXPECT_EQ(quick.size(), 0u);

    Reports repair;
    EXPECT_EQ(installer.plan(latest, kivpatch::Mode::full, repair.fn())->fetch, std::vector<std::size_t>{2});
    EXPECT_EQ(repair.of(Phase::checking).size(), 3u);

    // An empty marker file is enough to make a quick plan digest everything.
    write_file(installer.marker_path(), "");
    Reports after_interruption;
    EXPECT_EQ(installer.plan(latest, kivpatch::Mode::quick, after_interruption.fn())->fetch, std::vector<std::size_t>{2});
    EXPECT_EQ(after_interruption.max_done(Phase::checking), sum_sizes(latest));
}

TEST(InstallerPlan, QuickCheckGoesByTheRecordEntryOfTheSamePath) {
    Scene scene;
    auto release = base_release();
    scene.install_directly(release);
    auto installer = scene.installer();
    auto record = *installer.installed();
    // A file on disk that the record does not list is not trusted.
    write_file(scene.game / "extra.txt", "extra");
    // Dropping a.pak's entry from the record makes its file untrusted too, so it is fetched as
    // index 1.
    record.files.erase(record.files.begin() + 1);
    write_file(installer.record_path(), record.to_bytes());

    auto latest = describe(release);
    latest.files.push_back({.path = "extra.txt", .size = 5, .hash = kivpatch::hash_hex("extra"), .exec = false,
                            .chunks = {}});
    auto plan = installer.plan(latest, kivpatch::Mode::quick, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->fetch, (std::vector<std::size_t>{1, 3}));
    // The chunk a.pak shares with bin/game lies on disk: only the rest counts.
    auto expected = distinct_packed(latest, {1}) - latest.files[0].chunks[0].packed;
    EXPECT_EQ(plan->download_bytes, expected);
}

TEST(InstallerPlan, RemovesRecordedPathsTheReleaseDrops) {
    Scene scene;
    auto release = base_release();
    release.files.push_back({.path = "old/one.dat", .content = "1"});
    release.files.push_back({.path = "old/two.dat", .content = "2"});
    scene.install_directly(release);
    // Removal goes by the record, not by what is on disk, so one.dat is still listed.
    std::filesystem::remove(scene.game / "old/one.dat");  // already gone: still listed

    auto next = base_release();
    next.version = "1.1.0";
    auto plan = scene.installer().plan(describe(next), kivpatch::Mode::quick, {});
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->fetch.empty());
    EXPECT_EQ(plan->remove, (std::vector<std::string>{"old/one.dat", "old/two.dat"}));
    EXPECT_EQ(plan->download_bytes, 0u);
}

TEST(InstallerPlan, EmptyReleaseRemovesEverythingWithoutReports) {
    Scene scene;
    auto release = base_release();
    scene.install_directly(release);
    Reports reports;
    // Full mode, yet with no file to check there is nothing to report.
    auto plan = scene.installer().plan(kivpatch::Manifest{.version = "x", .platform = "linux", .launch = "l", .files = {}},
                                       kivpatch::Mode::full, reports.fn());
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->fetch.empty());
    EXPECT_EQ(plan->remove, (std::vector<std::string>{"bin/game", "data/a.pak", "readme.txt"}));
    EXPECT_EQ(reports.size(), 0u);
}

TEST(InstallerPlan, DamagedRecordMeansAFullCheckAndNoRemovals) {
    Scene scene;
    auto release = base_release();
    scene.install_directly(release);
    auto installer = scene.installer();
    auto text = read_file(installer.record_path());
    // Cutting the record in half makes it unreadable, so planning proceeds as with no record.
    write_file(installer.record_path(), text.substr(0, text.size() / 2));
    Reports reports;
    auto next = base_release();
    next.files.pop_back();
    auto plan = installer.plan(describe(next), kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan);
    // The release drops readme.txt, but with no readable record nothing is known to remove, and
    // only the two remaining files are checked.
    EXPECT_TRUE(plan->fetch.empty());  // every file digested and found right
    EXPECT_TRUE(plan->remove.empty());
    EXPECT_EQ(reports.of(Phase::checking).size(), 2u);
}

// The launcher's check reads both documents its own compact way; whatever
// the record and the release say, it must come to what planning does.
TEST(InstallerCheck, AgreesWithPlanningOnWhetherAnythingMustChange) {
    Scene scene;
    const auto release = base_release();
    scene.install_directly(release);
    const auto published = scene.publish(release);
    scene.serve();
    const auto installer = scene.installer();
    const auto installed = *installer.installed();
    const auto latest_path = scene.store / "linux/latest.json";
    // An escaped "/" is the same path; the compact reader leaves such a
    // document to the strict one, after it has handed on some files.
    auto escaped = [](kivpatch::Manifest m) {
        std::string bytes = m.to_bytes();
        for (auto at = bytes.find("data/a.pak"); at != std::string::npos; at = bytes.find("data/a.pak", at)) {
            bytes.replace(at, 10, "data\\/a.pak");
        }
        return bytes;
    };
    // Serialises a copy of the manifest after the given change.
    auto with = [](kivpatch::Manifest m, auto change) {
        change(m);
        return m.to_bytes();
    };
    // Stands in as a digest that the recorded readme.txt (files[2]) is given in place of its own.
    const std::string other_digest(64, '0');

    // needs_update is what both check and planning must say; the marker field writes an empty
    // marker file before the case runs.
    struct Case {
        std::string name, record, latest;
        bool marker = false;
        bool needs_update;
    };
    const std::vector<Case> cases{
        {"intact", installed.to_bytes(), published.to_bytes(), false, false},
        {"escaped_record", escaped(installed), published.to_bytes(), false, false},
        {"escaped_latest", installed.to_bytes(), escaped(published), false, false},
        {"release_drops_a_file",
         installed.to_bytes(), with(published, [](auto& m) { m.files.pop_back(); }), false, true},
        {"record_digest_differs",
         with(installed, [&](auto& m) { m.files[2].hash = other_digest; }), published.to_bytes(), false, true},
        // No reader takes a path listed twice, the record included: it
        // reads as no record, and the update writes a sound one.
        {"path_twice_in_record",
         with(installed, [&](auto& m) {
             m.files.push_back(m.files[2]);
             m.files.back().hash = other_digest;
         }),
         published.to_bytes(), false, true},
        {"escaped_record_with_a_drop", escaped(installed), with(published, [](auto& m) { m.files.erase(m.files.begin() + 1); }),
         false, true},
        {"damaged_record", "{\"version\":", published.to_bytes(), false, true},
        {"marker_over_intact_files", installed.to_bytes(), published.to_bytes(), true, false},
    };
    // Each case overwrites the record and latest.json in place, so cases do not depend on one
    // another beyond the marker, which is removed at the end of each turn.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(installer.record_path(), c.record);
        write_file(latest_path, c.latest);
        if (c.marker) write_file(installer.marker_path(), "");
        // The strict parser must accept every latest document, the escaped one included.
        auto latest = kivpatch::Manifest::parse(c.latest);
        ASSERT_TRUE(latest);
        auto plan = installer.plan(*latest, kivpatch::Mode::quick, {});
        ASSERT_TRUE(plan);
        // check reads the record and latest.json itself, through the served store.
        auto checked = kivpatch::install::check(installer, "linux", {});
        ASSERT_TRUE(checked);
        // On failure the offline cause's chain is printed, or nothing if there is none.
        EXPECT_TRUE(checked->online) << (checked->offline_cause ? checked->offline_cause->chain_form() : "");
        // needs_update takes whether a record could be read, so the path-twice and damaged-record
        // cases count as needing an update through that flag.
        EXPECT_EQ(kivpatch::install::needs_update(*plan, installer.installed().has_value()), c.needs_update);
        EXPECT_EQ(checked->needs_update, c.needs_update);
        // The launcher check must read a record exactly when the installer does.
        EXPECT_EQ(checked->installed.has_value(), installer.installed().has_value());
        std::filesystem::remove(installer.marker_path());
    }
}

}  // namespace
