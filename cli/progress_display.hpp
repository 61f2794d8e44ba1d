#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kivpatch/progress.hpp"

namespace kivpatch::cli {

// How progress reaches the user: a bar redrawn in place (a terminal), a
// plain line at most once a second and one at the end of each phase
// (a log), or nothing (--quiet; the figures are still counted).
enum class Display { bar, lines, silent };

// Display::bar when `stream` is a terminal, else Display::lines;
// Display::silent when `quiet`.
enum class Quiet { no, yes };
Display display_for(std::FILE* stream, Quiet quiet);

// What a phase really did, for a command's own summary.
struct PhaseTally {
    std::uint64_t actual = 0;  // sum of the reports' `actual`
    std::uint64_t items = 0;   // reports of work done (not of chunks found staged)
};

// Whether the work that the display followed succeeded; a failed run
// gets no closing line for its last step.
enum class Outcome { done, failed };

// Shows progress on a stream, one phase after another: the engine's
// phases, or a command's own work under a name of its choosing. Reports
// may come from several threads at once and out of order; the highest
// `done` of a phase is shown. Rate and ETA come from the last few seconds
// of work, so a pause (a suspended process, a stalled link) or chunks
// found staged by an interrupted run do not skew them for the rest of the
// phase; none is shown over less than a second: a figure over a blink of
// time says nothing.
class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;
    // Tests set the time; everyone else reads the steady clock.
    using Now = std::function<Clock::time_point()>;

    ProgressDisplay(std::FILE* out, Display display, Now now = Clock::now);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // One engine report.
    void report(const Progress& progress);
    // One report of work that is not the engine's (`name` as the phase),
    // with `detail` shown after the figures ("12 of 40 files").
    void report_work(std::string_view name, std::uint64_t done, std::uint64_t total, std::string detail);

    // After the verifying phase ends, the moves into place begin; this
    // names them, so the time they take is not spent in silence.
    void then_moving(std::uint64_t files);

    // Ends the display of the running phase (and of the moves). Safe to
    // call more than once.
    void finish(Outcome outcome = Outcome::done);

    // A callback for the engine that reports here; this display must outlive it.
    ProgressFn callback();

    // What the reports of `phase` added up to so far.
    PhaseTally tally(Phase phase);

private:
    struct Running {
        std::string name;
        std::optional<Phase> phase;  // none for a command's own work
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint64_t actual = 0;
        std::uint64_t items = 0;
        std::string detail;
        bool ended = false;
        Clock::time_point started;
        Clock::time_point last;  // the latest report
        // (when, bytes moved) over the last few seconds, oldest first.
        std::deque<std::pair<Clock::time_point, std::uint64_t>> recent;
    };

    // Bytes the running phase really moved: what arrived while
    // downloading (found chunks add none), `done` otherwise.
    static std::uint64_t moved(const Running& r);
    void sample(Clock::time_point now);

    void begin(std::string name, std::optional<Phase> phase, Clock::time_point now);
    void take(std::uint64_t done, std::uint64_t total, Clock::time_point now);
    void end_phase(Clock::time_point now);
    void begin_moving(Clock::time_point now);
    void draw_progress(Clock::time_point now);
    void draw_final();
    void emit(const std::string& line, bool final);

    std::FILE* out_;
    Display display_;
    Now now_;
    std::mutex mutex_;
    std::optional<Running> running_;
    PhaseTally tallies_[3];
    std::optional<std::uint64_t> moving_files_;
    std::optional<Clock::time_point> moving_since_;
    Clock::time_point next_start_;  // when the next phase's work began
    std::optional<Clock::time_point> drawn_;
};

}  // namespace kivpatch::cli
