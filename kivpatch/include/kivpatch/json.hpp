#pragma once

#include <string>
#include <string_view>

namespace kivpatch {

// Appends `text` as a JSON string: quotation mark, backslash and control
// characters escaped, everything else (UTF-8 and "/" included) unchanged.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_quote(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace kivpatch
