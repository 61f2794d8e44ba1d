// `kivpatch update`: plan and apply, as the launcher's update does.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "command.hpp"
#include "progress_display.hpp"
#include "install_args.hpp"

namespace kivpatch::cli {
namespace {

constexpr std::string_view help = R"(Usage: kivpatch update --dir DIR --base URL [OPTION]...

Brings DIR to the server's latest release and prints its version. Chunks
already present (installed, or staged by an interrupted run) are reused;
the rest are downloaded. Progress goes to standard error.

{}  --repair             digest every installed file instead of trusting the record
  -h, --help           show this help
)";

enum Id { repair = 2000 };

}  // namespace

int run_update(int argc, char** argv) {
    std::array<OptionSpec, std::size(install_specs) + 1> specs{};
    std::copy(std::begin(install_specs), std::end(install_specs), specs.begin());
    specs.back() = {"repair", false, repair};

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
    for (const auto& option : parsed->options) {
        if (option.first == repair) mode = Mode::full;
    }

    const Installer installer = make_installer(*args);
    auto latest = installer.latest(args->platform);
    if (!latest) return exit_failure(latest.error());

    ProgressDisplay display(stderr, ::isatty(STDERR_FILENO) == 1);
    auto plan = installer.plan(*latest, mode, display.callback());
    if (!plan) return exit_failure(plan.error());
    auto applied = installer.apply(*latest, *plan, display.callback());
    display.finish();
    if (!applied) return exit_failure(applied.error());
    std::printf("%s\n", latest->version.c_str());
    return 0;
}

}  // namespace kivpatch::cli
