#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "progress_display.hpp"

namespace kivpatch::cli {
namespace {

using namespace std::chrono_literals;

// One thing that happens to a display at a time (seconds from its start).
struct Event {
    double at;
    enum Kind { report, moving, finish, fail } kind = report;
    Phase phase = Phase::checking;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t actual = 0;
};

struct DisplayCase {
    const char* name;
    std::vector<Event> events;
    const char* lines;  // everything the display printed
};

class ProgressLines : public ::testing::TestWithParam<DisplayCase> {};

// The plain-line display as a log or a pipe shows it, with a clock the
// test moves, so what is shown at a given time is exact.
TEST_P(ProgressLines, ShowOnlyFiguresThatMeanSomething) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    const auto start = ProgressDisplay::Clock::time_point(1000s);
    auto now = start;
    {
        ProgressDisplay display(out, Display::lines, [&now] { return now; });
        for (const Event& e : GetParam().events) {
            now = start + std::chrono::duration_cast<ProgressDisplay::Clock::duration>(std::chrono::duration<double>(e.at));
            switch (e.kind) {
            case Event::report: display.report({.phase = e.phase, .done = e.done, .total = e.total, .actual = e.actual}); break;
            case Event::moving: display.then_moving(e.done); break;
            case Event::finish: display.finish(Outcome::done); break;
            case Event::fail: display.finish(Outcome::failed); break;
            }
        }
    }
    std::fclose(out);
    const std::string printed(buffer, size);
    std::free(buffer);
    EXPECT_EQ(printed, GetParam().lines);
}

constexpr auto checking = Phase::checking;
constexpr auto downloading = Phase::downloading;
constexpr auto verifying = Phase::verifying;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLines,
    ::testing::Values(
        DisplayCase{"NoRateOrEtaBeforeASecond",
                    {{0.2, Event::report, checking, 10, 100, 10},
                     {2.5, Event::report, checking, 50, 100, 40},
                     {3.0, Event::report, checking, 100, 100, 50}},
                    "checking  10% 10 B of 100 B\n"
                    "checking  50% 50 B of 100 B  20 B/s  ETA 3 s\n"
                    "checking 100 B in 3.0 s (33 B/s)\n"},
        // A phase is timed from the end of the one before: its first
        // report comes at once and must not read as a huge rate.
        DisplayCase{"NextPhaseStartsWithoutARate",
                    {{5.0, Event::report, checking, 100, 100, 0},
                     {5.01, Event::report, downloading, 1000, 4000, 1000},
                     {5.5, Event::finish}},
                    "downloading  25% 1000 B of 3.91 KiB\n"
                    "downloading 1000 B (1 object) in 0.01 s\n"},
        // A repair fetches what planning thought was local: the capped
        // `done` stays 0, the objects that arrived are what is shown.
        DisplayCase{"DownloadsPastAZeroTotalAreCounted",
                    {{0.5, Event::report, downloading, 0, 0, 1200000},
                     {0.8, Event::report, downloading, 0, 0, 60000},
                     {0.9, Event::finish}},
                    "downloading 100% 0 B of 0 B\n"
                    "downloading 1.20 MiB (2 objects) in 0.80 s\n"},
        DisplayCase{"MovesIntoPlaceHaveTheirOwnLine",
                    {{0.0, Event::moving, verifying, 2},
                     {0.9, Event::report, verifying, 10, 30, 10},
                     {1.4, Event::report, verifying, 30, 30, 20},
                     {3.0, Event::finish}},
                    "verifying  33% 10 B of 30 B\n"
                    "verifying 30 B in 1.4 s (21 B/s)\n"
                    "moving 2 files into place\n"
                    "moved 2 files into place in 1.6 s\n"},
        // Suspended for 40 s, then faster than before: the figures are
        // the last seconds', not the average since the phase began.
        DisplayCase{"RateAndEtaFollowTheLastSeconds",
                    {{1.0, Event::report, downloading, 1000, 100000, 1000},
                     {2.0, Event::report, downloading, 2000, 100000, 1000},
                     {45.0, Event::report, downloading, 3000, 100000, 1000},
                     {46.0, Event::report, downloading, 13000, 100000, 10000},
                     {47.0, Event::report, downloading, 23000, 100000, 10000},
                     {47.5, Event::finish}},
                    "downloading   1% 1000 B of 97.7 KiB  1000 B/s  ETA 1:39\n"
                    "downloading   2% 1.95 KiB of 97.7 KiB  1000 B/s  ETA 1:38\n"
                    "downloading   3% 2.93 KiB of 97.7 KiB\n"
                    "downloading  13% 12.7 KiB of 97.7 KiB  9.77 KiB/s  ETA 9 s\n"
                    "downloading  23% 22.5 KiB of 97.7 KiB  9.77 KiB/s  ETA 8 s\n"
                    "downloading 22.5 KiB (5 objects) in 47.0 s (489 B/s)\n"},
        // A resumed update: what the interrupted run staged is done from
        // the first line, but it is no object received and no speed.
        DisplayCase{"StagedChunksCountAsDoneButNotAsReceived",
                    {{0.0, Event::report, downloading, 60000, 100000, 0},
                     {1.5, Event::report, downloading, 70000, 100000, 10000},
                     {2.0, Event::finish}},
                    "downloading  60% 58.6 KiB of 97.7 KiB\n"
                    "downloading  70% 68.4 KiB of 97.7 KiB  6.51 KiB/s  ETA 5 s\n"
                    "downloading 9.77 KiB (1 object) in 1.5 s (6.51 KiB/s)\n"},
        DisplayCase{"FailedMovesClaimNothing",
                    {{0.0, Event::moving, verifying, 1},
                     {0.1, Event::report, verifying, 30, 30, 30},
                     {0.2, Event::fail}},
                    "verifying 30 B in 0.10 s\n"
                    "moving 1 file into place\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivpatch::cli
