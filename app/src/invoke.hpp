#pragma once

// Pieces every shell shares: its own error texts and argument extraction.

#include <expected>
#include <string>
#include <string_view>

namespace kiv::app {

// The shell's answer to a command name that no handler took.
std::string unknown_command_error(std::string_view command);

// The boolean under `key` in the invoke's JSON arguments object, or the
// shell's argument error text when it is missing or not a boolean.
std::expected<bool, std::string> arg_bool(std::string_view command, std::string_view args_json,
                                          std::string_view key);

}  // namespace kiv::app
