#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app_test_support.hpp"
#include "kivpatch/json.hpp"
#include "kivtest/files.hpp"
#include "platform.hpp"

namespace kiv::testing {
namespace {

using Kind = Record::Kind;
using namespace std::chrono_literals;

bool wait_until(auto done, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A directory of programs put in front of PATH for one test.
class PlayCommand : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        std::filesystem::create_directories(bin_);
    }
    void TearDown() override {
        if (saved_path_) {
            ::setenv("PATH", saved_path_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

    // An opener that waits for the test's go-ahead (so a caller that
    // waited for it would be caught), then writes down what it was given.
    void install_fake_opener() {
        const auto script = bin_ / std::string(platform::opener);
        write_file(script, "#!/bin/sh\n"
                           "dir='" + bin_.string() + "'\n"
                           "i=0\n"
                           "while [ ! -e \"$dir/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                           "if [ -e \"$dir/go\" ]; then seen=go; else seen=timeout; fi\n"
                           "printf '%s\\n%s\\n%s\\n%s\\n' \"$#\" \"$1\" \"$seen\" \"$$\" > \"$dir/opened.tmp\"\n"
                           "mv \"$dir/opened.tmp\" \"$dir/opened\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        use_path(bin_.string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
    }

    TempDir tmp_{"kiv-play"};
    std::filesystem::path bin_ = tmp_ / "bin";
    std::filesystem::path data_ = tmp_ / "data";
    std::optional<std::string> saved_path_;
};

TEST_F(PlayCommand, WithoutAReadableRecordTheGameIsNotInstalled) {
    install_fake_opener();
    Session session(data_);
    for (const char* record : {"", "{\"version\":\"1.0.0\"}", "not json"}) {
        SCOPED_TRACE(record);
        std::filesystem::remove_all(data_);
        if (*record) write_file(data_ / "game" / ".kiv" / "installed.json", record);

        auto answer = session.call("play", "{}", offline_settings());

        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, R"("The game isn't installed yet.")");
    }
    for (const auto& r : session.shell->log()) EXPECT_NE(r.kind, Kind::exit);
    EXPECT_FALSE(std::filesystem::exists(bin_ / "opened"));
}

TEST_F(PlayCommand, StartsTheOpenerWithTheLaunchPathAloneAndExits) {
    install_fake_opener();
    auto release = sample_release();
    // Not on disk, and full of what a shell would act on.
    release.launch = "bin/Kiv Wardens $(touch pwned);x";
    write_file(data_ / "game" / ".kiv" / "installed.json", describe(release).to_bytes());
    Session session(data_);

    auto answer = session.call("play", "{}", offline_settings());

    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, "null");
    auto log = session.shell->log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, Kind::exit);
    EXPECT_EQ(log[0].code, 0);

    // Answered while the opener still waits: nobody waited for it.
    write_file(bin_ / "go", "");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(bin_ / "opened"); }));
    const auto expected_path = (data_ / "game" / "bin" / "Kiv Wardens $(touch pwned);x").string();
    std::ifstream opened(bin_ / "opened");
    std::string argc, argument, seen, pid;
    std::getline(opened, argc);
    std::getline(opened, argument);
    std::getline(opened, seen);
    std::getline(opened, pid);
    EXPECT_EQ(argc, "1");
    EXPECT_EQ(argument, expected_path);
    EXPECT_EQ(seen, "go");

    // Once it has ended, nothing of it stays behind as a zombie.
    const auto proc = "/proc/" + pid;
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(proc); })) << "opener " << pid << " never reaped";
}

struct StartFailure {
    const char* name;
    bool non_executable_opener;
    const char* answer;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class PlayStartFailure : public PlayCommand, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(PlayStartFailure, OpenerThatCannotStartIsReportedAndTheLauncherStays) {
    const auto settings = offline_settings();  // before PATH loses openssl
    if (GetParam().non_executable_opener) write_file(bin_ / std::string(platform::opener), "#!/bin/sh\n");
    use_path(bin_.string());
    install_directly(data_ / "game", sample_release());
    Session session(data_);

    auto answer = session.call("play", "{}", settings);

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, kivpatch::json_quote(GetParam().answer));
    EXPECT_EQ(session.shell->log().size(), 1u) << "no exit requested";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayStartFailure,
    ::testing::Values(
        StartFailure{"MissingFromPath", false, "Couldn't start the game: No such file or directory (os error 2)"},
        StartFailure{"NotExecutable", true, "Couldn't start the game: Permission denied (os error 13)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::testing
