// `kivpatch check`: the launcher's check, printed as its JSON record.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "command.hpp"
#include "hints.hpp"
#include "kivpatch/check.hpp"
#include "progress_display.hpp"
#include "install_args.hpp"

namespace kivpatch::cli {
namespace {

constexpr std::string_view help = R"(Usage: kivpatch check --dir DIR --base URL [OPTION]...

Prints {{"installed":…,"online":…,"needs_update":…}}: the installed version
(null without an install record), whether the server answered, and whether
the installed files differ from its latest release. An unreachable server
is not a failure: the record says "online":false and the reason goes to
standard error. So is a slow one: the manifest must start within 10 s and
arrive within 10 s plus its length at 64 KiB/s. With --pubkey, a manifest
whose signature is refused also reads "online":false, followed by
"refused":"<reason>". Nothing on disk changes.

{}  --json               the same JSON record (the only form check prints)
  -q, --quiet          no progress on standard error
  -h, --help           show this help
)";

constexpr OptionSpec own_specs[] = {json_spec, quiet_spec};

}  // namespace

int run_check(int argc, char** argv) {
    const auto specs = join_specs({install_specs, own_specs});
    auto parsed = parse_args("check", argc, argv, specs);
    if (!parsed) return exit_usage(parsed.error());
    if (parsed->help) {
        std::fputs(fmt::format(fmt::runtime(help), fmt::format(fmt::runtime(install_help), host_platform())).c_str(),
                   stdout);
        return 0;
    }
    auto args = read_install_args("check", *parsed);
    if (!args) return exit_usage(args.error());
    const Quiet quiet = has_option(*parsed, common_quiet) ? Quiet::yes : Quiet::no;

    // Nothing could ever be installed there: a mistake, not "installed":null.
    std::error_code ec;
    if (std::filesystem::exists(args->dir, ec) && !std::filesystem::is_directory(args->dir, ec)) {
        return exit_failure(Error::msg(fmt::format("{} is not a directory", args->dir.string())));
    }
    const Installer installer = make_installer(*args);
    ProgressDisplay display(stderr, display_for(stderr, quiet));
    auto checked = install::check(installer, args->platform, display.callback());
    display.finish();
    if (!checked) return exit_failure(checked.error());
    // Standard output stays the bare record for scripts; the cause of
    // "offline" is for the person reading the terminal.
    if (checked->offline_cause) {
        std::fprintf(stderr, "kivpatch: offline: %s\n", checked->offline_cause->chain_form().c_str());
        if (auto hint = hint_for(*checked->offline_cause)) std::fprintf(stderr, "kivpatch: %s\n", hint->c_str());
    }
    // The launcher finishes such an update on its own; someone at a
    // terminal must know to run it.
    if (std::filesystem::exists(installer.marker_path(), ec)) {
        std::fprintf(stderr, "kivpatch: the last update of %s was interrupted; run update to finish it\n",
                     args->dir.c_str());
    }
    std::printf("%s\n", install::to_json(*checked).c_str());
    return 0;
}

}  // namespace kivpatch::cli
