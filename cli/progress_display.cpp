#include "progress_display.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "units.hpp"

namespace kivpatch::cli {
namespace {

constexpr auto bar_interval = std::chrono::milliseconds(100);
constexpr auto line_interval = std::chrono::seconds(1);
// Less time than this gives a rate or ETA that is noise.
constexpr auto rate_after = std::chrono::seconds(1);
// The rate is what moved over about this long...
constexpr auto rate_window = std::chrono::seconds(5);
// ...measured from the last report before it, unless that one is older
// than this: work then stood still in between, and the rate starts over.
constexpr auto rate_stale = std::chrono::seconds(15);
constexpr int bar_width = 24;

std::string took(double seconds) {
    if (seconds < 1) return fmt::format("{:.2f} s", seconds);
    if (seconds < 60) return fmt::format("{:.1f} s", seconds);
    return human_duration(seconds);
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

Display display_for(std::FILE* stream, Quiet quiet) {
    if (quiet == Quiet::yes) return Display::silent;
    return ::isatty(::fileno(stream)) == 1 ? Display::bar : Display::lines;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, Display display, Now now)
    : out_(out), display_(display), now_(std::move(now)), next_start_(now_()) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

ProgressFn ProgressDisplay::callback() {
    return [this](const Progress& progress) { report(progress); };
}

PhaseTally ProgressDisplay::tally(Phase phase) {
    std::lock_guard lock(mutex_);
    return tallies_[static_cast<int>(phase)];
}

void ProgressDisplay::then_moving(std::uint64_t files) {
    std::lock_guard lock(mutex_);
    moving_files_ = files;
}

void ProgressDisplay::report(const Progress& progress) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (!running_ || running_->phase != progress.phase) begin(std::string(phase_name(progress.phase)), progress.phase, now);
    PhaseTally& tally = tallies_[static_cast<int>(progress.phase)];
    // The report that counts chunks found staged is no object received.
    const bool work = progress.phase != Phase::downloading || progress.actual > 0;
    tally.actual += progress.actual;
    tally.items += work ? 1 : 0;
    running_->actual += progress.actual;
    running_->items += work ? 1 : 0;
    take(progress.done, progress.total, now);
}

void ProgressDisplay::report_work(std::string_view name, std::uint64_t done, std::uint64_t total, std::string detail) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (!running_ || running_->phase || running_->name != name) begin(std::string(name), std::nullopt, now);
    running_->detail = std::move(detail);
    take(done, total, now);
}

void ProgressDisplay::begin(std::string name, std::optional<Phase> phase, Clock::time_point now) {
    if (running_ && !running_->ended) end_phase(running_->last);
    running_ = Running{.name = std::move(name), .phase = phase, .started = next_start_, .last = now};
    // Nothing had moved when the phase's work began.
    running_->recent.emplace_back(next_start_, 0);
    drawn_.reset();
}

void ProgressDisplay::take(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
    Running& r = *running_;
    if (r.ended) return;
    r.last = now;
    r.done = std::max(r.done, done);
    r.total = total;
    sample(now);
    // Downloading's `done` is capped at a planned total that the chunks
    // really fetched may pass (a repair), so it ends only when the next
    // phase begins or the work is over.
    if (r.done >= r.total && r.phase != Phase::downloading) {
        end_phase(now);
        if (r.phase == Phase::verifying && moving_files_) begin_moving(now);
        return;
    }
    const auto interval = display_ == Display::bar ? Clock::duration(bar_interval) : Clock::duration(line_interval);
    if (!drawn_ || now - *drawn_ >= interval) {
        drawn_ = now;
        draw_progress(now);
    }
}

std::uint64_t ProgressDisplay::moved(const Running& r) {
    return r.phase == Phase::downloading ? r.actual : r.done;
}

void ProgressDisplay::sample(Clock::time_point now) {
    auto& recent = running_->recent;
    if (recent.empty() || now - recent.back().first >= bar_interval) recent.emplace_back(now, moved(*running_));
    // The oldest kept is the last one at or before the window's start.
    while (recent.size() >= 2 && recent[1].first <= now - rate_window) recent.pop_front();
    while (!recent.empty() && recent.front().first < now - rate_stale) recent.pop_front();
}

void ProgressDisplay::finish(Outcome outcome) {
    std::lock_guard lock(mutex_);
    if (running_ && !running_->ended) end_phase(running_->last);
    if (moving_since_) {
        if (outcome == Outcome::done) {
            const double seconds = std::chrono::duration<double>(now_() - *moving_since_).count();
            emit(fmt::format("moved {} into place in {}", plural(*moving_files_, "file", "files"), took(seconds)),
                 true);
        } else if (display_ == Display::bar) {
            emit(fmt::format("moving {} into place", plural(*moving_files_, "file", "files")), true);
        }
        moving_since_.reset();
    }
}

void ProgressDisplay::end_phase(Clock::time_point now) {
    running_->ended = true;
    running_->last = now;
    draw_final();
    next_start_ = now;
}

void ProgressDisplay::begin_moving(Clock::time_point now) {
    moving_since_ = now;
    // On a terminal this stays as the status until the moves are done;
    // in a log it is the line that says what the quiet time is spent on.
    emit(fmt::format("moving {} into place", plural(*moving_files_, "file", "files")), display_ != Display::bar);
}

void ProgressDisplay::draw_progress(Clock::time_point now) {
    const Running& r = *running_;
    // Comparing absent files reads nothing: no bar that runs through
    // bytes never read.
    if (r.phase == Phase::checking && r.actual == 0) return;
    const double fraction = r.total ? static_cast<double>(r.done) / static_cast<double>(r.total) : 1.0;
    std::string figures = fmt::format("{:>3.0f}% {} of {}", fraction * 100, human_bytes(static_cast<double>(r.done)),
                                      human_bytes(static_cast<double>(r.total)));
    if (!r.recent.empty() && now - r.recent.front().first >= rate_after && moved(r) > r.recent.front().second) {
        const double seconds = std::chrono::duration<double>(now - r.recent.front().first).count();
        const double rate = static_cast<double>(moved(r) - r.recent.front().second) / seconds;
        figures += fmt::format("  {}/s  ETA {}", human_bytes(rate),
                               human_duration(static_cast<double>(r.total - std::min(r.done, r.total)) / rate));
    }
    if (!r.detail.empty()) figures += "  " + r.detail;
    if (display_ == Display::bar) {
        const int filled = static_cast<int>(fraction * bar_width);
        emit(fmt::format("{:<11} [{}{}] {}", r.name, std::string(static_cast<std::size_t>(filled), '#'),
                         std::string(static_cast<std::size_t>(bar_width - filled), '.'), figures),
             false);
    } else {
        emit(fmt::format("{} {}", r.name, figures), true);
    }
}

void ProgressDisplay::draw_final() {
    const Running& r = *running_;
    const auto elapsed = r.last - r.started;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // What was really read or received, where the engine says so.
    std::uint64_t bytes = r.done;
    if (r.phase == Phase::checking || r.phase == Phase::downloading) bytes = r.actual;
    // Comparing absent files (a fresh install) read nothing: no line for
    // work that nobody asked for and that did not happen.
    if (r.phase == Phase::checking && bytes == 0) return;
    std::string line = fmt::format("{} {}", r.name, human_bytes(static_cast<double>(bytes)));
    if (r.phase == Phase::downloading) line += fmt::format(" ({})", plural(r.items, "object", "objects"));
    line += " in " + took(seconds);
    if (elapsed >= rate_after) line += fmt::format(" ({}/s)", human_bytes(static_cast<double>(bytes) / seconds));
    if (!r.detail.empty()) line += ", " + r.detail;
    emit(line, true);
}

void ProgressDisplay::emit(const std::string& line, bool final) {
    if (display_ == Display::silent) return;
    // On a terminal the bar is redrawn over itself; a final line stays.
    if (display_ == Display::bar)
        std::fprintf(out_, "\r%s\x1b[K%s", line.c_str(), final ? "\n" : "");
    else
        std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

}  // namespace kivpatch::cli
