/*
 * Tests the back end's `check` and `update` commands through an in-process shell, against nginx or
 * a fault server. Each test builds an install directory, runs commands through Session::call, and
 * then inspects the answer payload, the files on disk and the server's request counts. The
 * progress events are parsed into phase, done and total. Tests then require that every event comes
 * before the answer and that the phases reach their ends in the expected order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/json.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"

namespace kiv::testing {
namespace {

using Kind = Record::Kind;

// The page must have every progress event of a command before its answer.
void expect_events_then_answer(const std::vector<Record>& log) {
    // The last record must be the answer, and every record before it must be a progress event.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, Kind::answer);
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        EXPECT_EQ(log[i].kind, Kind::event) << "record " << i << " comes before the answer";
        EXPECT_EQ(log[i].name, "progress");
    }
}

// One parsed progress event. `done` equals `total` when that phase has finished.
struct StepSeen {
    std::string phase;
    std::uint64_t done;
    std::uint64_t total;
};

std::vector<StepSeen> steps(const std::vector<Record>& events) {
    // The payload must match this exact compact form, or the test fails. Example:
    // {"phase":"downloading","done":3,"total":7} gives {"downloading",3,7}.
    static const std::regex form(R"re(^\{"phase":"(checking|downloading|verifying)","done":(\d+),"total":(\d+)\}$)re");
    std::vector<StepSeen> out;
    for (const auto& event : events) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(event.payload, m, form)) << event.payload;
        // A payload that did not match fails the test above and is left out here.
        if (!m.empty()) out.push_back({m[1], std::stoull(m[2]), std::stoull(m[3])});
    }
    return out;
}

// The phases in the order they first appear, each with its end reached.
std::vector<std::string> finished_phases(const std::vector<StepSeen>& seen) {
    std::vector<std::string> phases;
    for (const auto& step : seen) {
        // Each phase is listed once, at its first event with done == total. Example: checking 0/2,
        // checking 2/2, downloading 5/5, checking 2/2 gives {"checking","downloading"}.
        if (step.done == step.total && std::find(phases.begin(), phases.end(), step.phase) == phases.end()) {
            phases.push_back(step.phase);
        }
    }
    return phases;
}

enum class RecordState { none, intact, garbage, older };

// `answer` is the exact expected payload. `checking_events` says whether a finished checking phase
// is expected, or no progress events at all.
struct CheckCase {
    const char* name;
    RecordState record;
    bool server;
    const char* answer;
    bool checking_events;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckCommand : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckCommand, AnswersAndLeavesTheInstallAlone) {
    const auto& c = GetParam();
    std::optional<ContentServer> server;
    if (c.server) server.emplace(sample_release("1.0.0"));
    TempDir tmp("kiv-app");
    const auto game = tmp / "game";
    switch (c.record) {
        case RecordState::none: break;
        case RecordState::intact: install_directly(game, sample_release("1.0.0")); break;
        case RecordState::garbage:
            install_directly(game, sample_release("1.0.0"));
            write_file(game / ".kiv" / "installed.json", R"({"version":"1.0.0",)");
            break;
        case RecordState::older: {
            auto old = sample_release("0.9.0");
            // Different pak bytes, so the installed files as well as the version differ from
            // 1.0.0.
            old.files[1].content = pattern_bytes(90 * 1024, 3);
            install_directly(game, old);
            break;
        }
    }
    // The snapshot is taken before the session starts, so anything `check` writes under tmp fails
    // the later comparison.
    const auto before = snapshot(tmp.path());
    Session session(tmp.path());

    // Without a server, the settings point at a port where nothing listens.
    auto answer = session.call("check", "{}", server ? server->settings() : offline_settings());

    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, c.answer);
    EXPECT_EQ(snapshot(tmp.path()), before);
    auto log = session.shell->log();
    expect_events_then_answer(log);
    auto seen = steps(session.shell->events());
    if (c.checking_events) {
        EXPECT_EQ(finished_phases(seen), std::vector<std::string>{"checking"});
    } else {
        EXPECT_TRUE(seen.empty());
    }
}

// Each instantiated test is named after its case's `name`.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCommand,
    ::testing::Values(
        CheckCase{"NoRecordNoServer", RecordState::none, false,
                  R"({"installed":null,"online":false,"needs_update":false})", false},
        CheckCase{"NoRecordServer", RecordState::none, true, R"({"installed":null,"online":true,"needs_update":true})",
                  true},
        CheckCase{"IntactServer", RecordState::intact, true,
                  R"({"installed":"1.0.0","online":true,"needs_update":false})", false},
        CheckCase{"IntactNoServer", RecordState::intact, false,
                  R"({"installed":"1.0.0","online":false,"needs_update":false})", false},
        // Unreadable counts as no record: every file is digested and found
        // current, yet only an update writes the record that play needs.
        CheckCase{"GarbageRecordServer", RecordState::garbage, true,
                  R"({"installed":null,"online":true,"needs_update":true})", true},
        CheckCase{"OlderServer", RecordState::older, true,
                  R"({"installed":"0.9.0","online":true,"needs_update":true})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A content server that sends the manifest at a crawl is given up once the
// manifest's deadline has passed: the start-up check offers the installed
// game as when the server is unreachable, and an update names the URL.
TEST(CheckCommand, CrawlingServerOffersTheInstalledGame) {
    // The install is current, so only the manifest fetch can make `check` report offline.
    TempDir tmp("kiv-app");
    const auto release = sample_release("1.0.0");
    publish(tmp / "store", release);
    install_directly(tmp / "game", release);
    FaultServer server(tmp / "store");
    // The fault rule slows the manifest, so the transfer falls short of the minimum rate within
    // the allowance.
    server.rule("/linux/latest.json", R"([{"rate":100}])");
    auto settings = test_settings(server.base_url());
    settings.installer.manifest_allowance = std::chrono::seconds(1);
    settings.installer.manifest_min_rate = 100000;
    Session session(tmp.path());

    auto checked = session.call("check", "{}", settings);
    EXPECT_TRUE(checked.ok) << checked.payload;
    EXPECT_EQ(checked.payload, R"({"installed":"1.0.0","online":false,"needs_update":false})");

    // Update fails at the same manifest fetch. The answer is the short "fetching <url>" text,
    // without the client's error.
    auto updated = session.call("update", R"({"repair":false})", settings);
    EXPECT_FALSE(updated.ok);
    EXPECT_EQ(updated.payload,
              kivpatch::json_quote("fetching " + kivpatch::Installer("/", server.base_url()).manifest_url("linux")));
    // One manifest request from `check` and one from `update`. Neither retried the manifest.
    EXPECT_EQ(server.count("/linux/latest.json"), 2u);
}

TEST(UpdateCommand, FreshInstallReportsEachPhaseThenAnswersTheVersion) {
    const auto release = sample_release("1.0.0");
    ContentServer server(release);
    TempDir tmp("kiv-app");
    Session session(tmp.path());

    auto answer = session.call("update", R"({"repair":false})", server.settings());

    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, R"("1.0.0")");
    auto files = snapshot(tmp / "game");
    for (const auto& file : release.files) EXPECT_EQ(files[file.path].content, file.content) << file.path;
    // The record must be the manifest's exact serialized bytes.
    EXPECT_EQ(files[".kiv/installed.json"].content, server.manifest.to_bytes());
    expect_events_then_answer(session.shell->log());
    EXPECT_EQ(finished_phases(steps(session.shell->events())),
              (std::vector<std::string>{"checking", "downloading", "verifying"}));

    // And the next check finds it current.
    auto check = session.call("check", "{}", server.settings());
    EXPECT_EQ(check.payload, R"({"installed":"1.0.0","online":true,"needs_update":false})");
}

TEST(UpdateCommand, NothingToChangeStillRewritesTheRecord) {
    const auto release = sample_release("1.0.0");
    ContentServer server(release);
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", release);
    // The same record in another spelling: only a rewrite makes it compact.
    const auto record = tmp / "game" / ".kiv" / "installed.json";
    // Replacing the opening brace with "{ " keeps the same JSON but changes its bytes. Only a
    // rewrite restores the compact form.
    write_file(record, "{ " + server.manifest.to_bytes().substr(1));
    Session session(tmp.path());

    auto answer = session.call("update", R"({"repair":false})", server.settings());

    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, R"("1.0.0")");
    EXPECT_EQ(read_file(record), server.manifest.to_bytes());
    // No request for the first chunk proves that nothing was downloaded.
    EXPECT_EQ(server.nginx->count(object_url_path(server.manifest.files[0].chunks[0].hash)), 0u);
}

TEST(UpdateCommand, DamagedRecordOverIntactFilesIsRewrittenWithoutDownloads) {
    const auto release = sample_release("1.0.0");
    ContentServer server(release);
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", release);
    const auto record = tmp / "game" / ".kiv" / "installed.json";
    write_file(record, "{\"version\":");
    Session session(tmp.path());

    auto check = session.call("check", "{}", server.settings());
    // The damaged record reads as no install, so `check` wants an update.
    EXPECT_EQ(check.payload, R"({"installed":null,"online":true,"needs_update":true})");
    auto answer = session.call("update", R"({"repair":false})", server.settings());

    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(read_file(record), server.manifest.to_bytes());
    // Every file is digested and found current, so no chunk is fetched and only the record is
    // rewritten.
    for (const auto& request : server.nginx->requests()) EXPECT_FALSE(request.path.starts_with("/chunks/")) << request.path;
}

TEST(UpdateCommand, RepairFlagDecidesWhetherAlteredBytesAreFound) {
    const auto release = sample_release("1.0.0");
    ContentServer server(release);
    TempDir tmp("kiv-app");
    install_directly(tmp / "game", release);
    const auto pak = tmp / "game" / "data" / "world.pak";
    auto altered = release.files[1].content;
    // One byte is flipped inside the pak while its size stays the same.
    altered[5000] ^= 0x5a;
    write_file(pak, altered);
    Session session(tmp.path());

    // Without repair, the files are trusted to match the record, so the altered byte survives.
    auto quick = session.call("update", R"({"repair":false})", server.settings());
    ASSERT_TRUE(quick.ok) << quick.payload;
    EXPECT_EQ(read_file(pak), altered) << "a quick check trusts the record";

    // Repair digests the files, finds the change, fetches what differs and reports progress.
    auto repair = session.call("update", R"({"repair":true})", server.settings());
    ASSERT_TRUE(repair.ok) << repair.payload;
    EXPECT_EQ(repair.payload, R"("1.0.0")");
    EXPECT_EQ(read_file(pak), release.files[1].content);
    EXPECT_FALSE(session.shell->events().empty());
}

TEST(UpdateCommand, LatestFailuresAreTheShortForm) {
    TempDir tmp("kiv-app");
    Session session(tmp.path());

    // Nothing listening: the client's error stays out of the text.
    auto offline = offline_settings();
    auto unreachable = session.call("update", R"({"repair":false})", offline);
    EXPECT_FALSE(unreachable.ok);
    // The payload is only "fetching <manifest url>", and the client's own error is left out.
    EXPECT_EQ(unreachable.payload,
              kivpatch::json_quote("fetching " + kivpatch::Installer("/", offline.content_url).manifest_url("linux")));

    // A manifest that does not parse.
    Release release = sample_release();
    ContentServer server(release);
    // The store's manifest is replaced with truncated JSON after publishing.
    write_file(server.store / "linux" / "latest.json", "{\"version\":");
    auto garbled = session.call("update", R"({"repair":false})", server.settings());
    EXPECT_FALSE(garbled.ok);
    EXPECT_EQ(garbled.payload, kivpatch::json_quote("parsing " + kivpatch::Installer("/", server.nginx->base_url())
                                                                      .manifest_url("linux")));
    // A failed manifest step leaves the game directory uncreated.
    EXPECT_FALSE(std::filesystem::exists(tmp / "game"));
}

TEST(UpdateCommand, ApplyFailureIsTheWholeChain) {
    ContentServer server(sample_release("1.0.0"));
    // The third chunk of the pak is removed from the store, so the download of that chunk fails on
    // every attempt.
    const auto& lost = server.manifest.files[1].chunks[2].hash;
    std::filesystem::remove(object_path(server.store.path(), lost));
    TempDir tmp("kiv-app");
    Session session(tmp.path());

    auto answer = session.call("update", R"({"repair":false})", server.settings());

    ASSERT_FALSE(answer.ok);
    // json_quote closes the string with a quote, but the real payload continues after ": ". So the
    // quote is dropped before the prefix comparison.
    const auto prefix = kivpatch::json_quote("downloading " + server.nginx->base_url() + object_url_path(lost) + ": ");
    // The context, then the client's own text of the last attempt.
    EXPECT_TRUE(answer.payload.starts_with(prefix.substr(0, prefix.size() - 1))) << answer.payload;
    EXPECT_GT(answer.payload.size(), prefix.size());
    expect_events_then_answer(session.shell->log());
    // One request per attempt, so the count equals the number of download attempts.
    EXPECT_EQ(server.nginx->count(object_url_path(lost)), kivpatch::install::download_attempts);

    // `check` fetches no chunks, so it still answers.
    auto check = session.call("check", "{}", server.settings());
    EXPECT_TRUE(check.ok) << check.payload;
}

}  // namespace
}  // namespace kiv::testing
