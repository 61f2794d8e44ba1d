#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app_test_support.hpp"
#include "invoke.hpp"
#include "command_gate.hpp"
#include "kivpatch/json.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/test_store.hpp"
#include "runtime.hpp"

namespace kiv::testing {
namespace {

using Kind = Record::Kind;

struct NameCase {
    const char* label;
    std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class CommandNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CommandNames, NearMissIsAnUnknownCommand) {
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", sample_release());
    const auto before = snapshot(tmp.path());
    Session session(tmp.path());
    const auto& name = GetParam().name;

    auto answer = session.call(name, R"({"repair":false})", offline_settings());

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, kivpatch::json_quote(app::unknown_command_error(name)));
    EXPECT_EQ(session.shell->log().size(), 1u) << "nothing but the answer";
    EXPECT_EQ(snapshot(tmp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Names, CommandNames,
                         ::testing::Values(NameCase{"Capital", "Check"}, NameCase{"Upper", "CHECK"},
                                           NameCase{"TrailingSpace", "check "}, NameCase{"LeadingSpace", " check"},
                                           NameCase{"TrailingNewline", "update\n"}, NameCase{"CapitalPlay", "Play"},
                                           NameCase{"Hyphen", "self-update"}, NameCase{"NoUnderscore", "selfupdate"},
                                           NameCase{"SelfUpdateSpace", "self_update "}, NameCase{"Empty", ""},
                                           NameCase{"TrailingNul", std::string("play\0", 5)},
                                           NameCase{"Joined", "check;play"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The arguments of `update`, and whether they name a usable `repair`.
class UpdateArguments : public ::testing::TestWithParam<std::string> {};

TEST_P(UpdateArguments, BadRepairIsTheShellsErrorAndNoWorkStarts) {
    // A server with a newer release and an older install: any work that
    // started would show, on disk or in the server's log.
    ContentServer server(sample_release("2.0.0"));
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", sample_release("1.0.0"));
    const auto before = snapshot(tmp.path());
    Session session(tmp.path());

    auto answer = session.call("update", GetParam(), server.settings());

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, kivpatch::json_quote(app::arg_bool("update", GetParam(), "repair").error()));
    EXPECT_TRUE(session.shell->events().empty());
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_TRUE(server.nginx->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Args, UpdateArguments,
                         ::testing::Values("{}", R"({"Repair":true})", R"({"repair":"true"})", R"({"repair":1})",
                                           R"({"repair":null})", "[]"));

// The compiled-in update server of a test build does not answer, which
// self_update takes quietly.
TEST(CommandSurface, SelfUpdateWithoutAnUpdateServerAnswersNull) {
    TempDir tmp("kiv-app");
    Session session(tmp.path());
    auto answer = session.call("self_update", "{}", offline_settings());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, "null");
}

// A page reloaded after a web-process crash starts its flow again while the
// old page's command still runs: every game command that arrives meanwhile
// is refused at once, and the next one after the answer goes through.
TEST(CommandSurface, GameCommandWhileOneRunsIsRefusedAtOnce) {
    TempDir tmp("kiv-app");
    publish(tmp / "store", sample_release());
    FaultServer server(tmp / "store");
    // The first manifest request is held, so the update is still running
    // when the other commands arrive. They are refused on the dispatching
    // thread before the update's request can even reach the server, so a
    // second's hold is ample.
    server.rule("/linux/latest.json", R"([{"delay": 1}, {}])");
    const auto settings = test_settings(server.base_url());
    Session session(tmp / "data");

    session.shell->invoke(session.backend, "update", R"({"repair":false})", settings);
    for (const auto& [command, args] : {std::pair{"check", "{}"}, {"update", R"({"repair":true})"}, {"play", "{}"}}) {
        SCOPED_TRACE(command);
        auto answer = session.call(command, args, settings);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, kivpatch::json_quote(app::busy_text));
    }
    ASSERT_TRUE(session.shell->wait_answers(4));
    auto updated = session.shell->answers().back();
    EXPECT_EQ(updated.name, "update");
    EXPECT_EQ(updated.payload, R"("1.0.0")");

    // Sent the moment the answer is out, as the page does.
    auto checked = session.call("check", "{}", settings);
    EXPECT_TRUE(checked.ok) << checked.payload;
    EXPECT_EQ(checked.payload, R"({"installed":"1.0.0","online":true,"needs_update":false})");
    for (const auto& r : session.shell->log()) EXPECT_NE(r.kind, Kind::exit) << "play ran";
    EXPECT_EQ(server.count("/linux/latest.json"), 2u) << "a refused command reached the server";
}

// Every game command starts from the data directory; without one each
// fails with the shell's own text.
TEST(CommandSurface, UnknownDataDirectoryFailsEveryGameCommand) {
    Session session(std::nullopt);
    const auto settings = offline_settings();
    for (const auto& [command, args] : {std::pair{"check", "{}"}, {"update", R"({"repair":true})"}, {"play", "{}"}}) {
        SCOPED_TRACE(command);
        auto answer = session.call(command, args, settings);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, R"("unknown path")");
    }
    EXPECT_TRUE(session.shell->events().empty());
}

TEST(RuntimeJoin, ThrowingJobIsAJoinErrorWithItsText) {
    app::Runtime runtime;
    auto result = runtime.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("disk on fire"), std::string::npos) << result.error().text;
    EXPECT_EQ(runtime.run_blocking([] { return 7; }).value_or(0), 7);
}

}  // namespace
}  // namespace kiv::testing
