#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// One long option of a subcommand. `id` is what the parser reports for it;
// `short_name`, when set, is its one-letter form ("-q").
struct OptionSpec {
    const char* name;
    bool takes_value;
    int id;
    char short_name = 0;
};

// The option given as "-h" and "--help" alike.
inline constexpr int help_option = 'h';

// Options several commands share; their ids stay clear of each command's own.
enum CommonOption { common_quiet = 900, common_json };
inline constexpr OptionSpec quiet_spec{"quiet", false, common_quiet, 'q'};
inline constexpr OptionSpec json_spec{"json", false, common_json};

// The option tables of a command, joined in order.
std::vector<OptionSpec> join_specs(std::initializer_list<std::span<const OptionSpec>> parts);

// Whether `parsed` holds the option with `id`.
struct ParsedArgs;
bool has_option(const ParsedArgs& parsed, int id);

struct ParsedArgs {
    std::vector<std::pair<int, std::string>> options;  // in command-line order
    std::vector<std::string> operands;
    bool help = false;
};

// GNU-style parsing of argv[1..]: "--name value", "--name=value", operands
// anywhere, "--" ends the options. Fails with "unrecognized option '…'",
// "option '--…' needs a value" or "option '--…' takes no value", each
// followed by a pointer to `command`'s --help.
Result<ParsedArgs> parse_args(std::string_view command, int argc, char** argv, std::span<const OptionSpec> specs);

// Fails with "{command} takes no operand, but got '…'" when `parsed` has one.
Status no_operands(std::string_view command, const ParsedArgs& parsed);

// A non-negative decimal count, optionally followed by K, M or G (also
// KiB, MiB, GiB; powers of 1024). Fails with "{option} needs a number of bytes, not '{text}'".
Result<std::uint64_t> parse_bytes(std::string_view option, std::string_view text);

// A decimal integer, possibly negative. Fails with "{option} needs a whole number, not '{text}'".
Result<long> parse_integer(std::string_view option, std::string_view text);

// The platform a release for this machine is published under.
std::string_view host_platform();

}  // namespace kivpatch::cli
