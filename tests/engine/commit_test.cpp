/*
 * Drives the installer's last stage, in which staged files are checked and moved into the game
 * directory and the record is written, through the Scene helper. Each test publishes one or more
 * releases, serves them, builds an installer over scene.game and then calls update, plan and
 * apply, or finish. The tests then inspect three things the installer owns: the game tree, the
 * marker file, and the staging directory under kiv_path. After a successful run kiv_path holds
 * installed.json alone, while a failed commit or finish leaves the marker, the staging directory
 * and the old record as they were.
 */
#include <gtest/gtest.h>

#include "engine_scene.hpp"
#include "kivpatch/hash.hpp"

namespace {

using namespace kiv::testing;
using kivpatch::Phase;

// Four files: an executable, a data file and two files under old/. Releases derived from this one
// drop the old/ files, which gives every update here something to remove.
Release v1_release() {
    return Release{.version = "1.0.0",
                   .files = {{.path = "bin/game", .content = pattern_bytes(90000, 1), .exec = true},
                             {.path = "data/a.pak", .content = pattern_bytes(70000, 2)},
                             {.path = "old/gone.txt", .content = "gone"},
                             {.path = "old/kept.txt", .content = "kept"}}};
}

// The two kept files get new bytes (pattern seeds 3 and 4). resize(2) drops both old/ entries, and
// it only works because they are the last two in v1's file order.
Release v2_release() {
    auto r = v1_release();
    r.version = "2.0.0";
    r.files[0].content = pattern_bytes(90000, 3);
    r.files[1].content = pattern_bytes(70000, 4);
    r.files.resize(2);
    return r;
}

// Nothing moves until every staged file has proved right.
TEST(InstallerCommit, FileThatCameOutWrongLeavesTheInstallUntouched) {
    Scene scene;
    auto v1 = v1_release();
    scene.install_directly(v1);
    auto latest = scene.publish(v2_release());
    // The published manifest now promises a hash that the served bytes of data/a.pak cannot have,
    // so that staged file fails its check after download.
    latest.files[1].hash = kivpatch::hash_hex("something else");
    scene.serve();
    auto installer = scene.installer();

    Reports reports;
    auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain_form(), "data/a.pak came out wrong after the update");
    EXPECT_TRUE(holds(scene.game.path(), v1));
    EXPECT_EQ(installer.installed()->version, "1.0.0");
    // After the failure the marker and the staged copy remain, while the game tree and installed()
    // still show 1.0.0.
    EXPECT_TRUE(std::filesystem::exists(installer.marker_path()));
    EXPECT_TRUE(std::filesystem::exists(installer.staging_path() / "data/a.pak"));
    EXPECT_LE(reports.of(Phase::verifying).size(), 1u);
}

// A directory standing where the release has a file is in the way, not a
// file in use: it goes, with whatever is in it.
TEST(InstallerCommit, DirectoryInTheWayOfAFileIsCleared) {
    Scene scene;
    auto release = v2_release();
    auto latest = scene.publish(release);
    // Writing a file inside data/a.pak makes that path a non-empty directory where the release
    // expects a regular file.
    write_file(scene.game / "data/a.pak/inside", "a directory in the way");
    scene.serve();
    auto installer = scene.installer();

    Reports reports;
    auto done = scene.update(installer, latest, kivpatch::Mode::quick, reports);
    ASSERT_TRUE(done) << done.error().chain_form();
    EXPECT_TRUE(holds(scene.game.path(), release));
    // Only installed.json is left in .kiv, so the marker and the staging directory were cleared
    // after the commit.
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
}

// Only removals: nothing is verified or reported, paths already gone are
// no error and not counted, and directories left empty stay.
TEST(InstallerCommit, RemovalsIgnoreFilesAlreadyGone) {
    Scene scene;
    auto v1 = v1_release();
    scene.install_directly(v1);
    // old/gone.txt is deleted before planning, yet the plan below still lists it for removal.
    // apply then finds only old/kept.txt to delete, so removed is 1.
    std::filesystem::remove(scene.game / "old/gone.txt");
    auto next = v1;
    next.version = "1.0.1";
    // The two kept files are unchanged from v1, so nothing is fetched, no reports are made and the
    // server receives no requests.
    next.files.resize(2);
    auto latest = scene.publish(next);
    scene.serve();
    auto installer = scene.installer();

    Reports reports;
    auto plan = installer.plan(latest, kivpatch::Mode::quick, reports.fn());
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->fetch.empty());
    EXPECT_EQ(plan->remove, (std::vector<std::string>{"old/gone.txt", "old/kept.txt"}));
    auto done = installer.apply(latest, *plan, reports.fn());
    ASSERT_TRUE(done) << done.error().chain_form();
    EXPECT_EQ(done->removed, 1u) << "only what was there counts as removed";

    EXPECT_EQ(reports.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(scene.game / "old/kept.txt"));
    // The old directory is left in place even though removing kept.txt empties it.
    EXPECT_TRUE(std::filesystem::is_directory(scene.game / "old"));
    EXPECT_TRUE(holds(scene.game.path(), next));
    EXPECT_EQ(installer.installed()->version, "1.0.1");
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
    EXPECT_EQ(scene.requests().size(), 0u);
}

// A release that turns a file into a directory, or back, must not be
// blocked by the old entry it removes anyway, nor by a staged leftover.
TEST(InstallerCommit, FileAndDirectoryMaySwapPlaces) {
    Scene scene;
    Release as_file{.version = "A",
                    .launch = "keep.txt",
                    .files = {{.path = "data", .content = "a file"}, {.path = "keep.txt", .content = "k"}}};
    Release as_dir{.version = "B",
                   .launch = "keep.txt",
                   .files = {{.path = "data/x", .content = "inside"}, {.path = "data/sub/y", .content = "deeper"},
                             {.path = "keep.txt", .content = "k"}}};
    auto a = scene.publish(as_file);
    auto b = scene.publish(as_dir);
    scene.serve();
    auto installer = scene.installer();
    scene.install_directly(as_file);
    // An interrupted run of another release left a staged file "data".
    write_file(installer.staging_path() / "data", "staged leftover");
    // The empty marker beside the staged "data" file makes the update start from the state an
    // interrupted run leaves behind.
    write_file(installer.marker_path(), "");

    Reports reports;
    // Going from A to B replaces the regular file "data" with a directory that holds x and sub/y.
    auto to_dir = scene.update(installer, b, kivpatch::Mode::quick, reports);
    ASSERT_TRUE(to_dir) << to_dir.error().chain_form();
    EXPECT_TRUE(holds(scene.game.path(), as_dir));

    // Even what the old record does not list: the release's own path wins.
    write_file(scene.game / "data/mine.txt", "not in any release");
    // Going back from B to A must delete the whole data directory, including mine.txt, before
    // "data" can become a file again.
    auto to_file = scene.update(installer, a, kivpatch::Mode::quick, reports);
    ASSERT_TRUE(to_file) << to_file.error().chain_form();
    EXPECT_TRUE(holds(scene.game.path(), as_file));
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
}

TEST(InstallerFinish, MissingExecutableKeepsTheOldRecordAndTheMarker) {
    Scene scene;
    auto v1 = v1_release();
    scene.install_directly(v1);
    auto installer = scene.installer();
    write_file(installer.marker_path(), "");
    write_file(installer.staging_path() / "leftover", "x");
    // next starts as the manifest of v1 and gains bin/helper, an empty executable entry that the
    // game directory does not contain yet.
    auto next = describe(v1);
    next.version = "1.1.0";
    next.files.push_back({.path = "bin/helper", .size = 0, .hash = kivpatch::hash_hex(""), .exec = true, .chunks = {}});

    // finish fails with ENOENT on the missing bin/helper. installed(), the marker and the staging
    // directory are all left as they were, so calling finish again once the file exists succeeds.
    auto done = installer.finish(next);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().os_code(), ENOENT);
    EXPECT_EQ(installer.installed()->version, "1.0.0");
    EXPECT_TRUE(std::filesystem::exists(installer.marker_path()));
    EXPECT_TRUE(std::filesystem::exists(installer.staging_path()));

    write_file(scene.game / "bin/helper", "");
    ASSERT_TRUE(installer.finish(next));
    EXPECT_EQ(installer.installed()->version, "1.1.0");
    EXPECT_EQ(list_dir(installer.kiv_path()), "installed.json");
}

// before is the mode set with chmod before finish runs, and after is the mode expected on bin/game
// once finish has run.
struct ExecCase {
    unsigned before;
    unsigned after;
};

// Prints only the starting mode in octal, so 04711 shows as 4711 in failure messages.
void PrintTo(const ExecCase& c, std::ostream* out) { *out << fmt::format("{:o}", c.before); }


class InstallerFinishExec : public ::testing::TestWithParam<ExecCase> {};

// 0755 is added; no bit is taken away.
TEST_P(InstallerFinishExec, AddsOwnerAllAndReadExecuteForOthers) {
    Scene scene;
    write_file(scene.game / "bin/game", "#!/bin/sh\n");
    write_file(scene.game / "notes.txt", "n");
    ::chmod((scene.game / "bin/game").c_str(), GetParam().before);
    ::chmod((scene.game / "notes.txt").c_str(), 0600);
    // Only bin/game is marked exec, so notes.txt must keep its 0600 mode.
    kivpatch::Manifest m{.version = "1", .platform = "linux", .launch = "bin/game",
                         .files = {{.path = "bin/game", .size = 10, .hash = kivpatch::hash_hex("#!/bin/sh\n"), .exec = true,
                                    .chunks = {}},
                                   {.path = "notes.txt", .size = 1, .hash = kivpatch::hash_hex("n"), .exec = false,
                                    .chunks = {}}}};
    ASSERT_TRUE(scene.installer().finish(m));
    EXPECT_EQ(mode_of(scene.game / "bin/game"), GetParam().after);
    EXPECT_EQ(mode_of(scene.game / "notes.txt"), 0600u);
}

// Each case is before OR 0755: 0600 and 0640 give 0755, 04711 gives 04755 with the setuid bit
// kept, and 0777 stays 0777. The test names read like From4711.
INSTANTIATE_TEST_SUITE_P(Modes, InstallerFinishExec,
                         ::testing::Values(ExecCase{0600, 0755}, ExecCase{0700, 0755}, ExecCase{04711, 04755},
                                           ExecCase{0777, 0777}, ExecCase{0640, 0755}),
                         [](const auto& info) { return fmt::format("From{:o}", info.param.before); });

}  // namespace
