// `kivpatch verify`: every recorded file digested again, offline.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>

#include "command.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/json.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/util/parallel.hpp"
#include "options.hpp"
#include "progress_display.hpp"

namespace kivpatch::cli {
namespace {

// A plain string printed as is, so its braces are literal, unlike update's format string.
constexpr std::string_view help = R"(Usage: kivpatch verify --dir DIR [OPTION]...

Digests every file the install record of DIR lists and prints the path of
each one that is missing or whose content differs, one per line. Exits with
status 1 when any does. Needs no network. Progress goes to standard error.

  --dir DIR            the install directory
  --json               print {"files":…,"mismatched":[…]} instead of the paths
  -q, --quiet          no progress on standard error
  -h, --help           show this help
)";

enum Id { dir };
// Verify takes only --dir, not the target options, so it numbers its own ids from 0.
constexpr OptionSpec specs[] = {{"dir", true, dir}, json_spec, quiet_spec};

// For example, 3 files with "a" and "b" mismatched give {"files":3,"mismatched":["a","b"]}. Paths
// are escaped by append_json_string.
std::string to_json(std::size_t files, const std::vector<std::string_view>& mismatched) {
    std::string out = fmt::format(R"({{"files":{},"mismatched":[)", files);
    for (std::size_t i = 0; i < mismatched.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, mismatched[i]);
    }
    return out + "]}";
}

}  // namespace

int run_verify(int argc, char** argv) {
    auto parsed = parse_args("verify", argc, argv, specs);
    if (!parsed) return exit_usage(parsed.error());
    if (parsed->help) {
        std::fputs(help.data(), stdout);
        return 0;
    }
    if (auto none = no_operands("verify", *parsed); !none) return exit_usage(none.error());
    std::filesystem::path root;
    for (const auto& [id, value] : parsed->options)
        if (id == dir) root = value;
    if (root.empty()) return exit_usage(Error::msg("verify needs --dir DIR"));
    const Quiet quiet = has_option(*parsed, common_quiet) ? Quiet::yes : Quiet::no;

    // Loaded directly, not through `installed`, so a missing or broken
    // record says why instead of looking like an empty install.
    const Installer installer(root, "");
    std::error_code ec;
    // "Nothing installed" is reported only when the record's absence is certain. An error from
    // exists falls through to load, which reports it. A leftover marker adds the hint to run
    // update.
    if (!std::filesystem::exists(installer.record_path(), ec) && !ec) {
        const bool interrupted = std::filesystem::exists(installer.marker_path(), ec);
        return exit_failure(Error::msg(fmt::format("nothing installed in {}{}", root.string(),
                                                   interrupted ? " (an update was interrupted; run update to finish it)" : "")));
    }
    auto record = Manifest::load(installer.record_path());
    if (!record) return exit_failure(record.error());

    const auto& files = record->files;
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    // Worker threads add to this counter concurrently. Relaxed order suffices because it only
    // drives the progress figure.
    std::atomic<std::uint64_t> done{0};
    // Chars rather than vector<bool>, which packs bits so that writes to neighbouring entries from
    // different threads would race.
    std::vector<char> bad(files.size(), 0);
    {
        ProgressDisplay display(stderr, display_for(stderr, quiet));
        using Range = tbb::blocked_range<std::size_t>;
        // A grain of 1 lets each file be its own task, since file sizes vary widely.
        util::parallel_for(Range(0, files.size(), 1), [&](const Range& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                bad[i] = !installer.file_matches(files[i], nullptr, Mode::full);
                // The count after this file's own addition, passed on as progress.
                const auto now = done.fetch_add(files[i].size, std::memory_order_relaxed) + files[i].size;
                display.report_work("verifying", now, total, "");
            }
        });
    }

    // Collected in record order after the parallel pass, so the output does not depend on thread
    // timing.
    std::vector<std::string_view> mismatched;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (bad[i]) mismatched.push_back(files[i].path);
    if (has_option(*parsed, common_json)) {
        std::printf("%s\n", to_json(files.size(), mismatched).c_str());
    } else {
        // %.*s prints the view without needing a terminator.
        for (const auto path : mismatched) std::printf("%.*s\n", static_cast<int>(path.size()), path.data());
    }
    if (mismatched.empty()) return 0;
    // Flushed so the listed paths are out before the failure is reported.
    std::fflush(stdout);
    return exit_failure(Error::msg(
        fmt::format("{} of {} files do not match the install record", mismatched.size(), files.size())));
}

}  // namespace kivpatch::cli
