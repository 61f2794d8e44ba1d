// `kivpatch check`: the launcher's check, printed as its JSON record.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "command.hpp"
#include "kivpatch/json.hpp"
#include "progress_display.hpp"
#include "install_args.hpp"

namespace kivpatch::cli {
namespace {

constexpr std::string_view help = R"(Usage: kivpatch check --dir DIR --base URL [OPTION]...

Prints {{"installed":…,"online":…,"needs_update":…}}: the installed version
(null without an install record), whether the server answered, and whether
the installed files differ from its latest release. An unreachable server
is not a failure. Nothing on disk changes.

{}  -h, --help           show this help
)";

}  // namespace

int run_check(int argc, char** argv) {
    auto parsed = parse_args("check", argc, argv, install_specs);
    if (!parsed) return exit_failure(parsed.error());
    if (parsed->help) {
        std::fputs(fmt::format(fmt::runtime(help), fmt::format(fmt::runtime(install_help), host_platform())).c_str(),
                   stdout);
        return 0;
    }
    auto args = read_install_args("check", *parsed);
    if (!args) return exit_failure(args.error());

    const Installer installer = make_installer(*args);
    const auto record = installer.installed();
    const std::string installed = record ? json_quote(record->version) : "null";

    bool online = false, needs_update = false;
    if (auto latest = installer.latest(args->platform)) {
        online = true;
        ProgressDisplay display(stderr, ::isatty(STDERR_FILENO) == 1);
        auto plan = installer.plan(*latest, Mode::quick, display.callback());
        display.finish();
        if (!plan) return exit_failure(plan.error());
        needs_update = install::needs_update(*plan, record.has_value());
    }
    std::printf("{\"installed\":%s,\"online\":%s,\"needs_update\":%s}\n", installed.c_str(),
                online ? "true" : "false", needs_update ? "true" : "false");
    return 0;
}

}  // namespace kivpatch::cli
