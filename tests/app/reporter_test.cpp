/*
 * Tests the JSON records, the epoch-millisecond clock and the reporter that turns installer
 * Progress into "progress" events on an InProcessShell. ReporterGate feeds scripted Ticks through
 * a reporter whose clock reads a local now_ms, then compares the emitted payloads with the Ticks
 * marked sent. The cases expect a report to pass when at least 100 ms have gone by since the last
 * one sent, or when done reaches total. ReporterThreads checks that reports racing from eight
 * threads still emit every end of phase.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "in_process_shell.hpp"
#include "records.hpp"
#include "reporter.hpp"

namespace kiv::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using testing::InProcessShell;

// An empty installed field is written as null, quotes inside the version are escaped, and every
// key is present.
TEST(RecordsJson, CheckWritesEveryKeyInOrder) {
    EXPECT_EQ(to_json(Check{}), R"({"installed":null,"online":false,"needs_update":false})");
    EXPECT_EQ(to_json(Check{"1.2.0 \"beta\"", true, true}),
              R"({"installed":"1.2.0 \"beta\"","online":true,"needs_update":true})");
}

// uint64 max shows done and total are written as full unsigned digits.
TEST(RecordsJson, StepWritesPlainIntegers) {
    EXPECT_EQ(to_json(Step{"launcher", 0, 0}), R"({"phase":"launcher","done":0,"total":0})");
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(to_json(Step{"verifying", max, max}),
              R"({"phase":"verifying","done":18446744073709551615,"total":18446744073709551615})");
}

// Nanoseconds truncate, so 1,999,999 ns gives 1 ms. Any reading before the epoch, from one
// nanosecond to a day, gives 0 rather than a wrapped value.
TEST(ReporterClock, MillisecondsSinceTheEpochRoundDownAndStopAtZero) {
    EXPECT_EQ(epoch_millis(system_clock::time_point{}), 0u);
    EXPECT_EQ(epoch_millis(system_clock::time_point{std::chrono::nanoseconds(1'999'999)}), 1u);
    EXPECT_EQ(epoch_millis(system_clock::time_point{std::chrono::seconds(1'700'000'000) + milliseconds(5)}),
              1'700'000'000'005u);
    EXPECT_EQ(epoch_millis(system_clock::time_point{std::chrono::nanoseconds(-1)}), 0u);
    EXPECT_EQ(epoch_millis(system_clock::time_point{std::chrono::hours(-24)}), 0u);
}

// One report at a clock reading, and whether it must become an event.
struct Tick {
    std::int64_t at_ms;
    kivpatch::Phase phase;
    std::uint64_t done;
    std::uint64_t total;
    bool sent;
};

struct GateCase {
    const char* name;
    std::vector<Tick> ticks;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class ReporterGate : public ::testing::TestWithParam<GateCase> {};

constexpr auto checking = kivpatch::Phase::checking;
constexpr auto downloading = kivpatch::Phase::downloading;
constexpr auto verifying = kivpatch::Phase::verifying;
// A case starting at t0 has its first report sent. The case starting before the epoch does not.
constexpr std::int64_t t0 = 1'700'000'000'000;  // a plausible "now"

TEST_P(ReporterGate, SendsWhatThePageMustSee) {
    auto shell = std::make_shared<InProcessShell>(std::nullopt);
    std::int64_t now_ms = 0;
    // The lambda captures now_ms by reference, so setting it before each report moves the
    // reporter's time.
    auto report = reporter(AppHandle(shell), [&] { return system_clock::time_point{milliseconds(now_ms)}; });

    std::vector<std::string> expected;
    for (const auto& tick : GetParam().ticks) {
        now_ms = tick.at_ms;
        report(kivpatch::Progress{tick.phase, tick.done, tick.total});
        // Built with to_json and phase_name, so each case fixes which reports pass and with what
        // numbers.
        if (tick.sent) expected.push_back(to_json(Step{std::string(kivpatch::phase_name(tick.phase)), tick.done, tick.total}));
    }
    std::vector<std::string> seen;
    for (const auto& event : shell->events()) {
        EXPECT_EQ(event.name, "progress");
        seen.push_back(event.payload);
    }
    EXPECT_EQ(seen, expected);
}

// ClockSetBack expects a report 99 ms after the last send to be held back. It also expects an
// earlier reading to be held back, while an end of phase at t0 - 1 becomes the new last-sent time:
// t0 + 50 is then 51 ms later and held, and t0 + 99 is 100 ms later and sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReporterGate,
    ::testing::Values(
        GateCase{"FiftyMillisecondsApart",
                 {{t0, downloading, 1, 10, true},
                  {t0 + 50, downloading, 2, 10, false},
                  {t0 + 100, downloading, 3, 10, true},
                  {t0 + 150, downloading, 4, 10, false},
                  {t0 + 200, downloading, 5, 10, true}}},
        GateCase{"HundredOrMoreApart",
                 {{t0, checking, 1, 10, true},
                  {t0 + 100, checking, 2, 10, true},
                  {t0 + 250, checking, 3, 10, true},
                  {t0 + 350, checking, 4, 10, true}}},
        GateCase{"EndOfPhaseAlwaysSent",
                 {{t0, downloading, 1, 10, true},
                  {t0 + 1, downloading, 10, 10, true},
                  {t0 + 2, verifying, 12, 10, true},  // verifying is not capped
                  {t0 + 3, verifying, 5, 10, false}}},
        GateCase{"TotalZero", {{t0, verifying, 0, 0, true}, {t0 + 1, verifying, 0, 0, true}}},
        GateCase{"PhaseChangeKeepsTheGate",
                 {{t0, checking, 5, 10, true}, {t0 + 10, downloading, 1, 10, false}, {t0 + 100, downloading, 2, 10, true}}},
        GateCase{"ClockBeforeTheEpoch",
                 {{-5000, downloading, 1, 10, false},
                  {-4000, downloading, 2, 10, false},
                  {-1, downloading, 10, 10, true},
                  {-1, verifying, 0, 0, true}}},
        GateCase{"ClockSetBack",
                 {{t0, downloading, 1, 10, true},
                  {t0 - 5000, downloading, 2, 10, false},
                  {t0 + 99, downloading, 3, 10, false},
                  {t0 + 100, downloading, 4, 10, true},
                  {t0 - 1, downloading, 10, 10, true},  // ends the phase: sent, and now the last-sent time
                  {t0 + 50, verifying, 1, 10, false},
                  {t0 + 99, verifying, 2, 10, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReporterThreads, ConcurrentReportsKeepEveryEndOfPhase) {
    auto shell = std::make_shared<InProcessShell>(std::nullopt);
    // All eight threads share one reporter. Each thread's last report, 2000 of 2000, ends the
    // phase, so eight such events must appear however many others the gate drops.
    auto report = reporter(AppHandle(shell));
    constexpr int threads = 8;
    constexpr std::uint64_t per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&report] {
            for (std::uint64_t i = 1; i <= per_thread; ++i) report({downloading, i, per_thread});
        });
    }
    for (auto& w : workers) w.join();

    int ends = 0;
    // Each comparison adds 1 when the payload is the end-of-phase Step.
    for (const auto& event : shell->events()) ends += event.payload == to_json(Step{"downloading", per_thread, per_thread});
    EXPECT_EQ(ends, threads);
}

}  // namespace
}  // namespace kiv::app
