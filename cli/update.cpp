// `kivpatch update`: plan and apply, as the launcher's update does.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "command.hpp"
#include "install_args.hpp"
#include "progress_display.hpp"
#include "stage_times.hpp"

namespace kivpatch::cli {
namespace {

constexpr std::string_view help = R"(Usage: kivpatch update --dir DIR --base URL [OPTION]...

Brings DIR to the server's latest release and prints its version. Chunks
already present (installed, or staged by an interrupted run) are reused;
the rest are downloaded. Progress goes to standard error.

{}  --repair             digest every installed file instead of trusting the record
  --timings            print when each step ended and when each phase reported
                       first and last, in seconds ("timing ..." lines on standard error)
  -h, --help           show this help
)";

enum Id { repair = 2000, timings };

}  // namespace

int run_update(int argc, char** argv) {
    std::array<OptionSpec, std::size(install_specs) + 2> specs{};
    std::copy(std::begin(install_specs), std::end(install_specs), specs.begin());
    specs[std::size(install_specs)] = {"repair", false, repair};
    specs[std::size(install_specs) + 1] = {"timings", false, timings};

    auto parsed = parse_args("update", argc, argv, specs);
    if (!parsed) return exit_failure(parsed.error());
    if (parsed->help) {
        std::fputs(fmt::format(fmt::runtime(help), fmt::format(fmt::runtime(install_help), host_platform())).c_str(),
                   stdout);
        return 0;
    }
    auto args = read_install_args("update", *parsed);
    if (!args) return exit_failure(args.error());
    Mode mode = Mode::quick;
    bool print_timings = false;
    for (const auto& option : parsed->options) {
        if (option.first == repair) mode = Mode::full;
        if (option.first == timings) print_timings = true;
    }

    StageTimes times;
    const Installer installer = make_installer(*args);
    auto latest = installer.latest(args->platform);
    if (!latest) return exit_failure(latest.error());
    times.mark("manifest");

    ProgressDisplay display(stderr, ::isatty(STDERR_FILENO) == 1);
    auto plan = installer.plan(*latest, mode, times.observe(display.callback()));
    if (!plan) return exit_failure(plan.error());
    times.mark("plan");
    auto applied = installer.apply(*latest, *plan, times.observe(display.callback()));
    display.finish();
    if (!applied) return exit_failure(applied.error());
    times.mark("apply");
    if (print_timings) times.print(stderr);
    std::printf("%s\n", latest->version.c_str());
    return 0;
}

}  // namespace kivpatch::cli
