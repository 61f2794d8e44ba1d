/*
 * Produces the shell's error texts for an unknown command and reads boolean arguments from an
 * invoke's JSON arguments.
 */
#include "invoke.hpp"

#include <fmt/format.h>
#include <simdjson.h>

namespace kiv::app {

std::string unknown_command_error(std::string_view command) {
    return fmt::format("command {} not found", command);
}

// Each call uses a fresh parser. Unparsable or non-object JSON gives one error and a missing key
// another. A value present but not boolean, such as {"repair":1} or {"repair":"true"}, gives the
// type error.
std::expected<bool, std::string> arg_bool(std::string_view command, std::string_view args_json,
                                          std::string_view key) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded(args_json);
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS || !doc.is_object()) {
        return std::unexpected(
            fmt::format("invalid args for command {}: the arguments are not a JSON object", command));
    }
    simdjson::dom::element value;
    if (doc[key].get(value) != simdjson::SUCCESS) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                        command, command, key));
    }
    bool flag = false;
    if (value.get(flag) != simdjson::SUCCESS) {
        return std::unexpected(fmt::format(
            "invalid args `{}` for command `{}`: invalid type, expected a boolean", key, command));
    }
    return flag;
}

}  // namespace kiv::app
