// `kivpatch update`: the engine's update, shown on a terminal or in a log.
#include <cstdio>

#include <fmt/format.h>

#include "command.hpp"
#include "install_args.hpp"
#include "interrupts.hpp"
#include "kivpatch/json.hpp"
#include "kivpatch/update.hpp"
#include "progress_display.hpp"
#include "stage_times.hpp"
#include "units.hpp"

namespace kivpatch::cli {
namespace {

// A runtime format string: its {} takes install_help, already formatted with the host platform,
// and the doubled braces print as the literal braces of the JSON shape.
constexpr std::string_view help = R"help(Usage: kivpatch update --dir DIR --base URL [OPTION]...

Brings DIR to the server's latest release and prints its version. Chunks
already present (installed, or staged by an interrupted run) are reused;
the rest are downloaded. Progress and what happened ("updated 2.0.0 →
2.1.0 (downloaded 19.2 MiB in 38 objects; 12 files changed, 1 removed)",
"2.1.0 is already installed") go to standard error; standard output holds
only the version. Ctrl-C stops the downloads and keeps what arrived: the
same command run again resumes (exit status 130; 143 after SIGTERM). The manifest must
arrive within 10 s plus its length at 64 KiB/s; a chunk download that
averages under 8 KiB/s over a 30 s stretch is dropped and tried again (4
attempts in all).

{}  --repair             digest every installed file instead of trusting the record
  --json               print {{"version":…,"changed":…,"files":…,"removed":…,
                       "downloaded":…,"objects":…}} instead of the bare version
  --timings            print when each step ended and when each phase reported
                       first and last, in seconds ("timing ..." lines on standard error)
  -q, --quiet          no progress and no summary on standard error
  -h, --help           show this help
)help";

// Numbered from 2000, above the target option ids that start at 1000.
enum Id { repair = 2000, timings };
constexpr OptionSpec own_specs[] = {{"repair", false, repair}, {"timings", false, timings}, json_spec, quiet_spec};

// What one update did, for the summary and --json.
struct WhatHappened {
    // The version installed before this run, if any. Without it the summary says "installed"
    // rather than "updated", and the file count is not called "changed".
    std::optional<std::string> previous;
    bool changed = false;
    std::size_t files = 0;
    std::size_t removed = 0;
    // The downloading phase's tally from the display: bytes actually fetched and the number of
    // objects.
    PhaseTally downloaded;
};

// fmt prints the bools as true/false, which is valid JSON; only the version needs quoting.
std::string to_json(const std::string& version, const WhatHappened& o) {
    return fmt::format(R"({{"version":{},"changed":{},"files":{},"removed":{},"downloaded":{},"objects":{}}})",
                       json_quote(version), o.changed, o.files, o.removed, o.downloaded.actual, o.downloaded.items);
}

// Only exactly one takes the singular, so zero reads "0 objects".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// For example, previous 2.0.0, version 2.1.0, 12 files, 1 removed and 38 objects of 19.2 MiB give
// "updated 2.0.0 → 2.1.0 (downloaded 19.2 MiB in 38 objects; 12 files changed, 1 removed)".
std::string summary(const std::string& version, const WhatHappened& o, Mode mode) {
    if (!o.changed) return fmt::format("{} is already installed", version);
    // A quick run that changed files but kept the same version, or had no previous one, is
    // reported as "installed"; --repair is always "repaired".
    const bool updated = mode == Mode::quick && o.previous && *o.previous != version;
    std::string what = mode == Mode::full ? fmt::format("repaired {}", version)
                       : updated          ? fmt::format("updated {} → {}", *o.previous, version)
                                          : fmt::format("installed {}", version);
    std::string files = plural(o.files, "file", "files");
    if (o.previous) files += " changed";
    if (o.removed > 0) files += fmt::format(", {} removed", o.removed);
    return fmt::format("{} (downloaded {} in {}; {})", what, human_bytes(static_cast<double>(o.downloaded.actual)),
                       plural(o.downloaded.items, "object", "objects"), files);
}

}  // namespace

int run_update(int argc, char** argv) {
    const auto specs = join_specs({install_specs, own_specs});
    auto parsed = parse_args("update", argc, argv, specs);
    if (!parsed) return exit_usage(parsed.error());
    if (parsed->help) {
        std::fputs(fmt::format(fmt::runtime(help), fmt::format(fmt::runtime(install_help), host_platform())).c_str(),
                   stdout);
        return 0;
    }
    auto args = read_install_args("update", *parsed);
    if (!args) return exit_usage(args.error());
    // --repair digests every installed file instead of trusting the install record.
    const Mode mode = has_option(*parsed, repair) ? Mode::full : Mode::quick;
    const Quiet quiet = has_option(*parsed, common_quiet) ? Quiet::yes : Quiet::no;

    // Before the engine starts any thread, so that they all leave the
    // signals to the watcher.
    Interrupts interrupts;
    StageTimes times;
    const Installer installer = make_installer(*args, interrupts.token());
    ProgressDisplay display(stderr, display_for(stderr, quiet));
    // Each progress report passes through the stage timer before reaching the display, so
    // --timings sees when each phase reported first and last.
    const UpdateHooks hooks{.progress = times.observe(display.callback()),
                            .step_done = [&](install::Step step, const Plan* plan) {
                                switch (step) {
                                    case install::Step::manifest: times.mark("manifest"); break;
                                    case install::Step::plan:
                                        times.mark("plan");
                                        // Once the plan is known, the display is told how many
                                        // files it fetches.
                                        display.then_moving(plan->fetch.size());
                                        break;
                                    case install::Step::apply:
                                        // The display is finished as done before the apply step's
                                        // time is marked.
                                        display.finish(Outcome::done);
                                        times.mark("apply");
                                        break;
                                }
                            }};
    auto updated = install::update(installer, args->platform, mode, hooks);
    if (!updated) {
        // A manifest-step failure without an interrupt leaves the display unfinished; any other
        // failure, or any interrupt, closes it as failed.
        if (updated.error().step != install::Step::manifest || interrupts.signal() != 0) display.finish(Outcome::failed);
        // An interrupt takes precedence over the error it caused. It prints the resume hint and
        // exits with the signal's status (130, or 143 after SIGTERM).
        if (interrupts.signal() != 0) {
            std::fprintf(stderr, "kivpatch: %s\n", interrupted_hint);
            return interrupts.exit_status();
        }
        return exit_failure(updated.error().error);
    }
    // Timings print only after a successful update.
    if (has_option(*parsed, timings)) times.print(stderr);

    const WhatHappened outcome{.previous = updated->previous,
                               .changed = updated->changed,
                               .files = updated->plan.fetch.size(),
                               .removed = updated->removed,
                               .downloaded = display.tally(Phase::downloading)};
    // The summary goes to standard error, so standard output holds only the version or the JSON,
    // as the help promises.
    if (quiet == Quiet::no) std::fprintf(stderr, "%s\n", summary(updated->version, outcome, mode).c_str());
    if (has_option(*parsed, common_json))
        std::printf("%s\n", to_json(updated->version, outcome).c_str());
    else
        std::printf("%s\n", updated->version.c_str());
    return 0;
}

}  // namespace kivpatch::cli
