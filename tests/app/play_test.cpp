#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app_test_support.hpp"
#include "kivpatch/json.hpp"
#include "kivtest/files.hpp"
#include "kivtest/marker_game.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using Kind = Record::Kind;

bool exit_requested(const Session& session) {
    for (const auto& r : session.shell->log()) {
        if (r.kind == Kind::exit) return true;
    }
    return false;
}

TEST(PlayCommand, WithoutAReadableRecordTheGameIsNotInstalled) {
    TempDir tmp("kiv-play");
    const auto data = tmp / "data";
    Session session(data);
    for (const char* record : {"", "{\"version\":\"1.0.0\"}", "not json"}) {
        SCOPED_TRACE(record);
        fs::remove_all(data);
        if (*record) write_file(data / "game" / ".kiv" / "installed.json", record);

        auto answer = session.call("play", "{}", offline_settings());

        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, R"("The game isn't installed yet.")");
    }
    EXPECT_FALSE(exit_requested(session));
}

// A published game installed by `update`, then started by `play`: the
// launch file itself runs, from its own folder, in a session of its own,
// with nothing on its standard input and the environment the launcher
// was started with, and it keeps running after play has answered.
TEST(PlayCommand, RunsTheInstalledGameAsAProcessOfItsOwnAndExits) {
    TempDir tmp("kiv-play");
    MarkerGame game(tmp / "marker");
    // A descriptor the launcher holds open (the display, a file): the
    // game must not inherit it.
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    auto release = sample_release();
    // Spaces and what a shell would act on: no shell stands in between.
    release.launch = "bin/Kiv Wardens $(touch pwned)";
    release.files.push_back({.path = release.launch, .content = game.script(held), .exec = true, .chunk_sizes = {}});
    ContentServer server(release);
    Session session(tmp / "data");
    ASSERT_TRUE(session.call("update", R"({"repair":false})", server.settings()).ok);
    // Set after start-up, as the window toolkit sets its own switches.
    ::setenv("KIV_SET_AFTER_START", "1", 1);

    auto answer = session.call("play", "{}", server.settings());
    ::unsetenv("KIV_SET_AFTER_START");
    ::close(held);

    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, "null");
    auto log = session.shell->log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].kind, Kind::exit);
    EXPECT_EQ(log[log.size() - 2].code, 0);

    ASSERT_TRUE(game.wait_started());
    auto seen = game.started();
    EXPECT_EQ(seen["argc"], "0");
    EXPECT_EQ(seen["cwd"], fs::canonical(tmp / "data" / "game" / "bin").string());
    EXPECT_EQ(seen["sid"], seen["pid"]) << "not a session of its own";
    EXPECT_EQ(seen["stdin"], "/dev/null");
    EXPECT_EQ(seen["fd"], "closed");
    auto env = game.environment();
    EXPECT_EQ(env.count("KIV_SET_AFTER_START"), 0u);
    EXPECT_EQ(env["HOME"], std::getenv("HOME") ? std::getenv("HOME") : "");
    EXPECT_TRUE(game.running()) << "play waited for the game";
    EXPECT_TRUE(game.finish());
    EXPECT_FALSE(fs::exists(tmp / "data" / "game" / "bin" / "pwned"));
}

struct StartFailure {
    const char* name;
    // What happens to the installed launch file "bin/game" before play.
    void (*spoil)(const fs::path& launch_file);
    const char* answer;  // the system's error text
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class PlayStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(PlayStartFailure, IsReportedAndTheLauncherStays) {
    TempDir tmp("kiv-play");
    const auto game_dir = tmp / "data" / "game";
    install_directly(game_dir, sample_release());
    GetParam().spoil(game_dir / "bin" / "game");
    Session session(tmp / "data");

    auto answer = session.call("play", "{}", offline_settings());

    EXPECT_FALSE(answer.ok);
    // The system's text names the file it could not start.
    const auto expected =
        "Couldn't start the game: starting " + (game_dir / "bin" / "game").string() + ": " + GetParam().answer;
    EXPECT_EQ(answer.payload, kivpatch::json_quote(expected));
    EXPECT_FALSE(exit_requested(session));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayStartFailure,
    ::testing::Values(
        StartFailure{"NoExecBit",
                     [](const fs::path& file) { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); },
                     "Permission denied (os error 13)"},
        StartFailure{"MissingInterpreter",
                     [](const fs::path& file) {
                         write_file(file, "#!/no/such/interpreter\n");
                         fs::permissions(file, fs::perms::owner_all);
                     },
                     "No such file or directory (os error 2)"},
        StartFailure{"LaunchFileRemoved", [](const fs::path& file) { fs::remove(file); },
                     "No such file or directory (os error 2)"},
        StartFailure{"LaunchFolderRemoved", [](const fs::path& file) { fs::remove_all(file.parent_path()); },
                     "No such file or directory (os error 2)"},
        StartFailure{"NotAProgram", [](const fs::path& file) { write_file(file, "just text, no #! line\n"); },
                     "Exec format error (os error 8)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
