/*
 * Turns the release document's JSON into a Release and picks a platform's archive from it.
 * parse_release parses with simdjson's DOM and reads the version and the optional members, each
 * with its own checks. It then fills either the per-platform list or the single every_platform
 * archive. archive_for later chooses among them by the caller's key order.
 */
#include "self_update/release.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include "kivpatch/json.hpp"
#include "self_update/rfc3339.hpp"

namespace kiv::self_update {

namespace {

using kivpatch::fail_msg;
using simdjson::dom::element;
using simdjson::dom::object;

// A member that, when present, must be a string or null.
kivpatch::Result<std::optional<std::string>> optional_string(const object& doc, std::string_view key) {
    element value;
    // A missing member and a JSON null both give nothing; only a present non-null value that is
    // not a string fails.
    if (doc.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) return fail_msg(fmt::format("\"{}\" is not a string", key));
    return std::string(text);
}

std::optional<PlatformArchive> complete_archive(const object& entry) {
    std::string_view url, signature;
    // Both members must be strings. An entry that lacks either, or has a non-string one, gives
    // nothing instead of an error.
    if (entry["url"].get(url) != simdjson::SUCCESS || entry["signature"].get(signature) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return PlatformArchive{std::string(url), std::string(signature)};
}

}  // namespace

kivpatch::Result<Release> parse_release(std::string_view json) {
    simdjson::dom::parser parser;
    element root;
    if (auto err = parser.parse(json.data(), json.size()).get(root); err != simdjson::SUCCESS) {
        return fail_msg(fmt::format("the release document is not JSON: {}", simdjson::error_message(err)));
    }
    object doc;
    if (root.get(doc) != simdjson::SUCCESS) return fail_msg("the release document is not a JSON object");

    Release release;
    element version_value;
    // "name" is read only when "version" is absent. A present "version" that is not a string fails
    // below, with no fallback to "name".
    if (doc.at_key("version").get(version_value) != simdjson::SUCCESS &&
        doc.at_key("name").get(version_value) != simdjson::SUCCESS) {
        return fail_msg("the release document has no \"version\"");
    }
    std::string_view version_text;
    if (version_value.get(version_text) != simdjson::SUCCESS) return fail_msg("\"version\" is not a string");
    release.version = std::string(kivpatch::strip_v(version_text));
    auto semver = kivpatch::parse_semver(release.version);
    // The error quotes the text as written, before its leading "v" characters were removed.
    if (!semver) return fail_msg(fmt::format("{} is not a semantic version", kivpatch::json_quote(version_text)));
    release.semver = std::move(*semver);

    auto notes = optional_string(doc, "notes");
    if (!notes) return kivpatch::fail(notes.error());
    release.notes = std::move(*notes);
    auto pub_date = optional_string(doc, "pub_date");
    if (!pub_date) return kivpatch::fail(pub_date.error());
    if (*pub_date && !is_rfc3339(**pub_date)) {
        return fail_msg(fmt::format("\"pub_date\" {} is not an RFC 3339 date-time", kivpatch::json_quote(**pub_date)));
    }
    release.pub_date = std::move(*pub_date);

    element platforms_value;
    if (doc.at_key("platforms").get(platforms_value) == simdjson::SUCCESS) {
        object platforms;
        if (platforms_value.get(platforms) != simdjson::SUCCESS) return fail_msg("\"platforms\" is not an object");
        for (auto [key, value] : platforms) {
            object entry;
            // Non-object and incomplete entries are skipped, so a "platforms" object can end up
            // with no entries without failing.
            if (value.get(entry) != simdjson::SUCCESS) continue;
            if (auto archive = complete_archive(entry)) release.platforms.emplace_back(std::string(key), std::move(*archive));
        }
    } else {
        release.every_platform = complete_archive(doc);
        if (!release.every_platform) {
            return fail_msg("the release document has neither \"platforms\" nor a \"url\" and a \"signature\"");
        }
    }
    return release;
}

std::optional<PlatformArchive> archive_for(const Release& release, std::span<const std::string> keys) {
    // A document-wide archive serves every key, so the key list is not consulted.
    if (release.every_platform) return release.every_platform;
    // Keys form the outer loop, so the caller's order wins over document order: for keys ["a",
    // "b"] with platforms listed b then a, the archive for "a" is returned.
    for (const auto& key : keys) {
        for (const auto& [name, archive] : release.platforms) {
            if (name == key) return archive;
        }
    }
    return std::nullopt;
}

}  // namespace kiv::self_update
