#include "progress_display.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "units.hpp"

namespace kivpatch::cli {
namespace {

constexpr auto terminal_interval = std::chrono::milliseconds(100);
constexpr auto plain_interval = std::chrono::seconds(1);
constexpr int bar_width = 24;

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal)
    : out_(out), terminal_(terminal), started_(Clock::now()) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

ProgressFn ProgressDisplay::callback() {
    return [this](const Progress& progress) { report(progress); };
}

void ProgressDisplay::report(const Progress& progress) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (phase_ != progress.phase) {
        if (phase_) end_phase();
        phase_ = progress.phase;
        done_ = 0;
        ended_ = false;

        drawn_ = {};
    }
    if (ended_) return;
    done_ = std::max(done_, progress.done);
    total_ = progress.total;
    if (done_ >= total_) {
        end_phase();
        return;
    }
    if (now - drawn_ >= (terminal_ ? std::chrono::duration_cast<Clock::duration>(terminal_interval)
                                   : std::chrono::duration_cast<Clock::duration>(plain_interval))) {
        drawn_ = now;
        draw(false);
    }
}

void ProgressDisplay::finish() {
    std::lock_guard lock(mutex_);
    if (phase_) end_phase();
}

void ProgressDisplay::end_phase() {
    if (ended_) return;
    ended_ = true;
    draw(true);
    // A phase's first report comes only when its first item is done, so
    // the next phase is timed from here.
    started_ = Clock::now();
}

void ProgressDisplay::draw(bool final) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0.0;
    const std::string_view name = phase_name(*phase_);
    std::string line;
    if (final) {
        // A rate over a blink of time says nothing.
        line = seconds < 0.5 ? fmt::format("{} {} in {:.2f} s", name, human_bytes(static_cast<double>(done_)), seconds)
                             : fmt::format("{} {} in {} ({}/s)", name, human_bytes(static_cast<double>(done_)),
                                           human_duration(seconds), human_bytes(rate));
    } else {
        const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
        const std::string eta =
            rate > 0 ? human_duration(static_cast<double>(total_ - done_) / rate) : std::string("?");
        const std::string figures =
            fmt::format("{:>3.0f}% {} of {}  {}/s  ETA {}", fraction * 100, human_bytes(static_cast<double>(done_)),
                        human_bytes(static_cast<double>(total_)), human_bytes(rate), eta);
        if (terminal_) {
            const int filled = static_cast<int>(fraction * bar_width);
            line = fmt::format("{:<11} [{}{}] {}", name, std::string(static_cast<std::size_t>(filled), '#'),
                               std::string(static_cast<std::size_t>(bar_width - filled), '.'), figures);
        } else {
            line = fmt::format("{} {}", name, figures);
        }
    }
    // On a terminal the bar is redrawn over itself; the final line stays.
    if (terminal_)
        std::fprintf(out_, "\r%s\x1b[K%s", line.c_str(), final ? "\n" : "");
    else
        std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

}  // namespace kivpatch::cli
