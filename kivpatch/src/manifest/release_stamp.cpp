#include "kivpatch/release_stamp.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace kivpatch::manifest {

Result<ReleaseStamp> read_release_stamp(std::string_view comment) {
    constexpr std::array<std::string_view, 3> names{"platform", "version", "published"};
    std::array<std::optional<std::string_view>, 3> values;
    while (true) {
        auto tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (field.size() <= names[i].size() || !field.starts_with(names[i]) || field[names[i].size()] != ':') continue;
            // Two values for one field would leave it to the reader to pick.
            if (values[i]) return fail_msg(fmt::format("the signature names its {} twice", names[i]));
            values[i] = field.substr(names[i].size() + 1);
        }
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!values[i]) return fail_msg(fmt::format("the signature names no {}", names[i]));
    }
    ReleaseStamp stamp{.platform = std::string(*values[0]), .version = std::string(*values[1])};
    std::string_view time = *values[2];
    const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), stamp.published);
    // Plain digits only: from_chars alone would take "-0" or "+1" apart.
    if (time.empty() || ec != std::errc() || end != time.data() + time.size() ||
        time.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail_msg(fmt::format("the signature's published time '{}' is not a number of seconds", time));
    }
    return stamp;
}

Result<std::string> release_comment(const ReleaseStamp& stamp) {
    for (auto [name, text] : {std::pair{"platform", std::string_view(stamp.platform)},
                              std::pair{"version", std::string_view(stamp.version)}}) {
        if (text.find_first_of("\t\r\n") != std::string_view::npos) {
            return fail_msg(fmt::format("{} '{}' cannot be signed: it holds a tab or a line break", name, text));
        }
    }
    return fmt::format("platform:{}\tversion:{}\tpublished:{}", stamp.platform, stamp.version, stamp.published);
}

}  // namespace kivpatch::manifest
