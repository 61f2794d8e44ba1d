/*
 * Parses a command's options with getopt_long from a list of OptionSpec entries. parse_args builds
 * an OptionTable that gives each spec its own long option code and lists its short letter, resets
 * getopt's global state, and maps each code getopt reports back to its spec. Options are collected
 * as (id, value) pairs in the order given, and the remaining words are collected as operands.
 * Errors are returned as values that point to the command's --help. The remaining functions check
 * operands and parse integer and byte-count values.
 */
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kivpatch/os.hpp"

namespace kivpatch::cli {
namespace {

// Every parse error ends with "(see 'kivpatch gc --help')", or with the name of whichever command
// is running.
std::unexpected<Error> usage_error(std::string_view command, std::string message) {
    return fail_msg(fmt::format("{} (see 'kivpatch {} --help')", message, command));
}

// getopt's table for the options and the way back from what getopt
// reports to the OptionSpec it matched. Each option gets a code of its own
// above every short option character, so no code stands for two options.
class OptionTable {
public:
    explicit OptionTable(std::span<const OptionSpec> specs) {
        entries_.reserve(specs.size() + 2);
        int code = first_code;
        for (const auto& spec : specs) {
            // Long option codes count up from 256. For example, gc's store, keep and delete
            // options get 256, 257 and 258.
            entries_.push_back({spec.name, spec.takes_value ? required_argument : no_argument, nullptr, code});
            specs_.push_back({code++, &spec});
        }
        entries_.push_back({"help", no_argument, nullptr, help_option});
        // getopt_long needs an all-zero entry to mark the end of the table.
        entries_.push_back({nullptr, 0, nullptr, 0});
        for (const auto& spec : specs) {
            if (spec.short_name == 0) continue;
            short_ += spec.short_name;
            if (spec.takes_value) short_ += ':';
        }
    }

    const option* entries() const { return entries_.data(); }
    // getopt's string of short options: missing values reported as ':'.
    const char* short_options() const { return short_.c_str(); }

    // The spec that getopt reported as `code` (a long option's code or a
    // short option's letter), or null for anything else.
    const OptionSpec* spec_of(int code) const {
        for (const auto& [c, spec] : specs_) {
            // A short letter matches only when the code is a character (1 to 255), so a long
            // option's code never matches a letter. With a spec "quiet" with short name 'q', both
            // "--quiet" (its code) and "-q" ('q') map to it.
            if (c == code || (code > 0 && code < first_code && spec->short_name == code)) return spec;
        }
        return nullptr;
    }

private:
    static constexpr int first_code = 256;
    std::vector<option> entries_;
    std::vector<std::pair<int, const OptionSpec*>> specs_;
    // The leading ':' makes getopt return ':' instead of '?' when a value is missing, which
    // parse_args uses to tell the two errors apart.
    std::string short_ = ":h";
};

}  // namespace

Result<ParsedArgs> parse_args(std::string_view command, int argc, char** argv, std::span<const OptionSpec> specs) {
    const OptionTable table(specs);
    ParsedArgs parsed;
    opterr = 0;  // messages are ours, as values
    // getopt keeps its position in globals, so each call must restart it. Otherwise a second parse
    // in the same process would begin where the first one ended.
    optind = 0;  // 0 makes glibc start afresh
    for (;;) {
        const int got = getopt_long(argc, argv, table.short_options(), table.entries(), nullptr);
        if (got == -1) break;
        if (got == help_option) {
            parsed.help = true;
        } else if (const OptionSpec* spec = table.spec_of(got)) {
            // Options without a value are stored as "". Repeated options give one pair each, and
            // the caller decides between last-wins and collecting them all.
            parsed.options.emplace_back(spec->id, spec->takes_value && optarg ? optarg : "");
        } else if (got == ':') {
            const OptionSpec* missing = table.spec_of(optopt);
            // A code of 256 or more means a long option, which is reported as "--store". Otherwise
            // the letter is reported, as "-x".
            const std::string name = missing && optopt >= 256 ? fmt::format("--{}", missing->name)
                                                               : fmt::format("-{}", static_cast<char>(optopt));
            return usage_error(command, fmt::format("option '{}' needs a value", name));
        } else if (const OptionSpec* given = table.spec_of(optopt)) {
            return usage_error(command, fmt::format("option '--{}' takes no value", given->name));
        } else if (optopt == help_option) {
            return usage_error(command, "option '--help' takes no value");
        } else if (optopt != 0) {
            return usage_error(command, fmt::format("unrecognized option '-{}'", static_cast<char>(optopt)));
        } else {
            // An unknown long option leaves optopt at 0, and the word getopt just passed over is
            // that option.
            return usage_error(command, fmt::format("unrecognized option '{}'", argv[optind - 1]));
        }
    }
    // getopt_long moves operands behind the options, so whatever starts at optind is an operand.
    for (int i = optind; i < argc; ++i) parsed.operands.emplace_back(argv[i]);
    return parsed;
}

std::vector<OptionSpec> join_specs(std::initializer_list<std::span<const OptionSpec>> parts) {
    std::vector<OptionSpec> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

bool has_option(const ParsedArgs& parsed, int id) {
    return std::any_of(parsed.options.begin(), parsed.options.end(), [id](const auto& option) { return option.first == id; });
}

// Parses a whole number followed by an optional unit. "8M" gives 8 × 2^20 = 8388608. "1.5M" leaves
// ".5M" as the unit and fails, and an empty text or a '-' sign fails in from_chars.
Result<std::uint64_t> parse_bytes(std::string_view option, std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    std::string_view unit(end, text.data() + text.size() - end);
    std::uint64_t scale = 0;
    if (unit.empty()) scale = 1;
    else if (unit == "K" || unit == "KiB") scale = 1ull << 10;
    else if (unit == "M" || unit == "MiB") scale = 1ull << 20;
    else if (unit == "G" || unit == "GiB") scale = 1ull << 30;
    // The division check rejects any product that would wrap, such as "17179869184G".
    if (ec != std::errc() || end == text.data() || scale == 0 || value > UINT64_MAX / scale)
        return fail_msg(fmt::format("{} needs a number of bytes, not '{}'", option, text));
    return value * scale;
}

// Reports only the first operand, even when several were given.
Status no_operands(std::string_view command, const ParsedArgs& parsed) {
    if (parsed.operands.empty()) return {};
    return fail_msg(fmt::format("{} takes no operand, but got '{}'", command, parsed.operands.front()));
}

// The whole text must be the number: "3x" fails, and "-1" parses, leaving the range check to the
// caller.
Result<long> parse_integer(std::string_view option, std::string_view text) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return fail_msg(fmt::format("{} needs a whole number, not '{}'", option, text));
    return value;
}

std::string_view host_platform() { return os::platform_name(); }

}  // namespace kivpatch::cli
