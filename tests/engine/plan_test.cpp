#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "engine_scene.hpp"
#include "kivpatch/kivpatch.hpp"

namespace {

using namespace kiv::testing;
using kivpatch::Phase;

// Three files: one chunk shared by two of them, one chunk repeated.
Release base_release() {
    std::string shared = pattern_bytes(1000, 7);
    std::string repeated = pattern_bytes(500, 8);
    return Release{.version = "1.0.0",
                   .files = {{.path = "bin/game", .content = shared + pattern_bytes(3000, 1), .exec = true,
                              .chunk_sizes = {1000, 3000}},
                             {.path = "data/a.pak", .content = shared + repeated + repeated, .chunk_sizes = {1000, 500, 500}},
                             {.path = "readme.txt", .content = "read me\n"}}};
}

std::uint64_t sum_sizes(const kivpatch::Manifest& m) {
    return std::accumulate(m.files.begin(), m.files.end(), std::uint64_t{0},
                           [](std::uint64_t s, const auto& f) { return s + f.size; });
}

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
    EXPECT_EQ(plan->fetch, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(plan->remove.empty());
    // The shared and the repeated chunk count once.
    EXPECT_EQ(plan->download_bytes, distinct_packed(latest, {0, 1, 2}));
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
    EXPECT_EQ(*plan, kivpatch::Plan{});
    EXPECT_EQ(reports.size(), 0u);
}

// Same length, other bytes: the quick check trusts the record, a repair
// or a marker left by an interrupted transfer digests the file.
TEST(InstallerPlan, AlteredBytesAreSeenOnlyByAFullCheck) {
    Scene scene;
    auto release = base_release();
    scene.install_directly(release);
    write_file(scene.game / "readme.txt", "READ ME\n");
    auto latest = describe(release);
    auto installer = scene.installer();

    Reports quick;
    EXPECT_EQ(installer.plan(latest, kivpatch::Mode::quick, quick.fn())->fetch, std::vector<std::size_t>{});
    EXPECT_EQ(quick.size(), 0u);

    Reports repair;
    EXPECT_EQ(installer.plan(latest, kivpatch::Mode::full, repair.fn())->fetch, std::vector<std::size_t>{2});
    EXPECT_EQ(repair.of(Phase::checking).size(), 3u);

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
    // A second entry for the same path does not count: the first one wins.
    auto duplicate = record.files[2];
    duplicate.hash = std::string(64, '0');
    record.files.push_back(duplicate);
    // A file on disk that the record does not list is not trusted.
    write_file(scene.game / "extra.txt", "extra");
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
    write_file(installer.record_path(), text.substr(0, text.size() / 2));
    Reports reports;
    auto next = base_release();
    next.files.pop_back();
    auto plan = installer.plan(describe(next), kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->fetch.empty());  // every file digested and found right
    EXPECT_TRUE(plan->remove.empty());
    EXPECT_EQ(reports.of(Phase::checking).size(), 2u);
}

}  // namespace
