/*
 * Reads and writes the tab-separated "name:value" comment that carries a release's platform,
 * version, publish time and optional expiry, and renders seconds since 1970 as UTC text.
 * release_comment builds the text that read_release_stamp takes apart. It refuses tabs and line
 * breaks in the two string fields, since they would split or break the field layout.
 */
#include "kivpatch/release_stamp.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace kivpatch::manifest {
namespace {

// Plain digits only: from_chars alone would take "-0" or "+1" apart.
Result<std::uint64_t> read_seconds(std::string_view name, std::string_view text) {
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Each test refuses its own case: empty text, a value above 2^64-1, trailing bytes such as
    // "12s", and any non-digit byte.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail_msg(fmt::format("the signature's {} time '{}' is not a number of seconds", name, text));
    }
    return seconds;
}

}  // namespace

Result<ReleaseStamp> read_release_stamp(std::string_view comment) {
    // Only the first three names are required, so expires must stay last for the required-field
    // loop to hold.
    constexpr std::array<std::string_view, 4> names{"platform", "version", "published", "expires"};
    constexpr std::size_t required = 3;
    std::array<std::optional<std::string_view>, 4> values;
    while (true) {
        auto tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A field matches as "name:" followed by its value, which may be empty; "versionX:1",
            // text without a colon and unknown names are ignored.
            if (field.size() <= names[i].size() || !field.starts_with(names[i]) || field[names[i].size()] != ':') continue;
            // Two values for one field would leave it to the reader to pick.
            if (values[i]) return fail_msg(fmt::format("the signature names its {} twice", names[i]));
            values[i] = field.substr(names[i].size() + 1);
        }
        if (tab == std::string_view::npos) break;
        // An empty comment yields one empty field and then fails on the missing platform.
        comment.remove_prefix(tab + 1);
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (!values[i]) return fail_msg(fmt::format("the signature names no {}", names[i]));
    }
    ReleaseStamp stamp{.platform = std::string(*values[0]), .version = std::string(*values[1])};
    auto published = read_seconds(names[2], *values[2]);
    if (!published) return fail(std::move(published.error()));
    stamp.published = *published;
    if (values[3]) {
        auto expires = read_seconds(names[3], *values[3]);
        if (!expires) return fail(std::move(expires.error()));
        stamp.expires = *expires;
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
    auto comment = fmt::format("platform:{}\tversion:{}\tpublished:{}", stamp.platform, stamp.version, stamp.published);
    // expires is written only when set, matching the optional field that read_release_stamp
    // accepts.
    if (stamp.expires) comment += fmt::format("\texpires:{}", *stamp.expires);
    return comment;
}

std::string utc_text(std::uint64_t seconds) {
    // 9999-12-31T23:59:59Z: beyond it the calendar types would overflow.
    constexpr std::uint64_t last_four_digit_year = 253402300799;
    // For example, 253402300800 comes back as "253402300800 seconds after 1970".
    if (seconds > last_four_digit_year) return fmt::format("{} seconds after 1970", seconds);
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

}  // namespace kivpatch::manifest
