// Reading and writing delta indexes. Stricter than it needs to be for
// safety (every delta's result is checked anyway) so that a damaged index
// is refused whole rather than half used.
#include "kivpatch/delta_index.hpp"

#include <simdjson.h>

#include <limits>

#include <fmt/format.h>

#include "kivpatch/hash.hpp"
#include "kivpatch/json.hpp"

namespace kivpatch {
namespace {

using simdjson::dom::element;

// Reads a required string member; a missing key or a non-string value fails with a path such as
// "deltas[2].chunk is not a string".
Result<std::string> text_of(element parent, std::string_view key, std::string_view where) {
    std::string_view value;
    if (parent[key].get_string().get(value) != simdjson::SUCCESS)
        return fail_msg(fmt::format("{}.{} is not a string", where, key));
    return std::string(value);
}

Result<std::string> digest_of(element parent, std::string_view key, std::string_view where) {
    auto text = text_of(parent, key, where);
    if (!text) return text;
    // A digest must be exactly 64 lowercase hex characters, so uppercase hex is refused.
    if (!is_digest_text(*text)) return fail_msg(fmt::format("{}.{} is not a digest", where, key));
    return text;
}

Result<std::uint32_t> size_of(element parent, std::string_view key, std::string_view where) {
    std::uint64_t value = 0;
    // Values above 4294967295 fail, and so do negatives and non-integers, which get_uint64
    // refuses.
    if (parent[key].get_uint64().get(value) != simdjson::SUCCESS || value > std::numeric_limits<std::uint32_t>::max())
        return fail_msg(fmt::format("{}.{} is not a 32-bit size", where, key));
    return static_cast<std::uint32_t>(value);
}

Result<DeltaEntry> entry_of(element item, std::size_t i) {
    // Error paths name the entry by position, such as "deltas[0].base[1].size is not a 32-bit
    // size".
    const std::string where = fmt::format("deltas[{}]", i);
    DeltaEntry entry;
    auto chunk = digest_of(item, "chunk", where);
    if (!chunk) return fail(std::move(chunk).error());
    auto object = digest_of(item, "object", where);
    if (!object) return fail(std::move(object).error());
    auto size = size_of(item, "size", where);
    if (!size) return fail(std::move(size).error());
    entry.chunk = std::move(*chunk);
    entry.object = std::move(*object);
    entry.size = *size;
    simdjson::dom::array base;
    // The base is an ordered list of parts, and an empty array is accepted.
    if (item["base"].get_array().get(base) != simdjson::SUCCESS)
        return fail_msg(fmt::format("{}.base is not an array", where));
    std::size_t k = 0;
    for (element part : base) {
        const std::string part_where = fmt::format("{}.base[{}]", where, k++);
        auto hash = digest_of(part, "hash", part_where);
        if (!hash) return fail(std::move(hash).error());
        auto part_size = size_of(part, "size", part_where);
        if (!part_size) return fail(std::move(part_size).error());
        entry.base.push_back({std::move(*hash), *part_size});
    }
    return entry;
}

}  // namespace

std::uint64_t DeltaEntry::base_size() const {
    // The sum is kept in 64 bits because each part alone can reach the 32-bit limit.
    std::uint64_t total = 0;
    for (const auto& part : base) total += part.size;
    return total;
}

Result<DeltaIndex> DeltaIndex::parse(std::string_view bytes) {
    simdjson::dom::parser parser;
    element doc;
    if (auto error = parser.parse(bytes.data(), bytes.size()).get(doc); error != simdjson::SUCCESS)
        return fail_msg(simdjson::error_message(error));
    DeltaIndex index;
    // Each of platform, from and to must be a string; the first that is not ends the parse with
    // its message.
    for (auto [key, field] : {std::pair{"platform", &index.platform}, {"from", &index.from}, {"to", &index.to}}) {
        auto text = text_of(doc, key, "index");
        if (!text) return fail(std::move(text).error());
        *field = std::move(*text);
    }
    simdjson::dom::array deltas;
    if (doc["deltas"].get_array().get(deltas) != simdjson::SUCCESS) return fail_msg("index.deltas is not an array");
    std::size_t i = 0;
    for (element item : deltas) {
        auto entry = entry_of(item, i++);
        // Any bad entry refuses the whole index, and no partial list is returned.
        if (!entry) return fail(std::move(entry).error());
        index.deltas.push_back(std::move(*entry));
    }
    return index;
}

// Writes compact JSON with no whitespace; platform, from and to are escaped through
// append_json_string, while digests and sizes are written as they stand.
std::string DeltaIndex::to_bytes() const {
    std::string out = "{\"platform\":";
    append_json_string(out, platform);
    out += ",\"from\":";
    append_json_string(out, from);
    out += ",\"to\":";
    append_json_string(out, to);
    out += ",\"deltas\":[";
    for (std::size_t i = 0; i < deltas.size(); ++i) {
        const DeltaEntry& d = deltas[i];
        if (i > 0) out += ',';
        // Doubled braces are literal braces in fmt, so each entry opens as
        // {"chunk":"…","object":"…","size":N,"base":[ and is closed by "]}" after its parts.
        out += fmt::format("{{\"chunk\":\"{}\",\"object\":\"{}\",\"size\":{},\"base\":[", d.chunk, d.object, d.size);
        for (std::size_t k = 0; k < d.base.size(); ++k) {
            if (k > 0) out += ',';
            out += fmt::format("{{\"hash\":\"{}\",\"size\":{}}}", d.base[k].hash, d.base[k].size);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace kivpatch
