// kivpatch: publishes releases into a chunk store and installs, checks and
// verifies them from the command line, with the launcher's engine.
#include <cstdio>
#include <string_view>

#include "command.hpp"

namespace {

constexpr std::string_view usage = R"(Usage: kivpatch COMMAND [OPTION]...

Publishes game releases into a content-addressed chunk store that any
static web server can serve, and installs, checks and verifies them with
the launcher's own engine.

Commands:
  publish   turn a directory into a release in a chunk store
  promote   make a kept release of a store the latest again
  gc        remove chunk objects that no kept release references
  check     tell whether an install directory is behind the server
  update    install or update a directory from a content server
  verify    digest every installed file against the install record

Options:
  -h, --help       show this help
  -V, --version    show the program's version

Run 'kivpatch COMMAND --help' for a command's options. Exit status: 0 on
success, 1 when the work failed, 2 when the command line was wrong.
)";

}  // namespace

// Dispatches on argv[1]. Each command gets argc - 1 and argv + 1, so it sees its own name as
// argv[0], and getopt skips that.
int main(int argc, char** argv) {
    using namespace kivpatch::cli;
    // With no arguments, the command is empty and falls through to the "no command given" usage
    // error.
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage.data(), stdout);
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::printf("kivpatch %s\n", KIV_VERSION);
        return 0;
    }
    if (command == "publish") return run_publish(argc - 1, argv + 1);
    if (command == "promote") return run_promote(argc - 1, argv + 1);
    if (command == "gc") return run_gc(argc - 1, argv + 1);
    if (command == "check") return run_check(argc - 1, argv + 1);
    if (command == "update") return run_update(argc - 1, argv + 1);
    if (command == "verify") return run_verify(argc - 1, argv + 1);
    // Any word that is not a command, including a command's options given first, is reported as an
    // unknown command with exit status 2.
    const std::string message = command.empty() ? "no command given (see 'kivpatch --help')"
                                                : "unknown command '" + std::string(command) + "' (see 'kivpatch --help')";
    return exit_usage(kivpatch::Error::msg(message));
}
