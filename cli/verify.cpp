// `kivpatch verify`: every recorded file digested again, offline.
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "command.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/manifest.hpp"
#include "options.hpp"

namespace kivpatch::cli {
namespace {

constexpr std::string_view help = R"(Usage: kivpatch verify --dir DIR

Digests every file the install record of DIR lists and prints the path of
each one that is missing or whose content differs, one per line. Exits with
status 1 when any does. Needs no network.

  --dir DIR            the install directory
  -h, --help           show this help
)";

enum Id { dir };
constexpr OptionSpec specs[] = {{"dir", true, dir}};

}  // namespace

int run_verify(int argc, char** argv) {
    auto parsed = parse_args("verify", argc, argv, specs);
    if (!parsed) return exit_failure(parsed.error());
    if (parsed->help) {
        std::fputs(help.data(), stdout);
        return 0;
    }
    if (!parsed->operands.empty())
        return exit_failure(Error::msg(fmt::format("verify takes no operand, but got '{}'", parsed->operands.front())));
    std::filesystem::path root;
    for (const auto& [id, value] : parsed->options) root = value;
    if (root.empty()) return exit_failure(Error::msg("verify needs --dir DIR"));

    // Loaded directly, not through `installed`, so a missing or broken
    // record says why instead of looking like an empty install.
    const Installer installer(root, "");
    auto record = Manifest::load(installer.record_path());
    if (!record) return exit_failure(record.error());

    const auto& files = record->files;
    std::vector<char> bad(files.size(), 0);
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
        bad[i] = !installer.file_matches(files[i], nullptr, Mode::full);
    });

    std::size_t count = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!bad[i]) continue;
        ++count;
        std::printf("%s\n", files[i].path.c_str());
    }
    if (count == 0) return 0;
    std::fflush(stdout);
    return exit_failure(Error::msg(fmt::format("{} of {} files do not match the install record", count, files.size())));
}

}  // namespace kivpatch::cli
