// The strict manifest reader: exact keys in any order, unknown keys
// skipped, duplicates and nulls refused, integers range-checked, paths
// kept inside the install directory and out of the engine's own folder,
// file sizes equal to the sum of their chunks, and a release that can be
// installed as a whole.

#include <simdjson.h>

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivpatch/hash.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/util/file.hpp"
#include "manifest/release_rules.hpp"

namespace kivpatch::manifest {
static_assert(parse_padding == simdjson::SIMDJSON_PADDING);
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using Problem = std::unexpected<std::string>;

// Where a value sits in the document, spelled out only for an error.
struct Where {
    std::int64_t file = -1;
    std::int64_t chunk = -1;
    std::string_view key;

    Where at(std::string_view field) const { return {file, chunk, field}; }
    std::string text() const {
        std::string out;
        if (file >= 0) out = fmt::format("files[{}]", file);
        if (chunk >= 0) out += fmt::format(".chunks[{}]", chunk);
        if (!key.empty()) out += out.empty() ? std::string(key) : fmt::format(".{}", key);
        return out.empty() ? std::string("manifest") : out;
    }
};
template <class T>
using Read = std::expected<T, std::string>;

std::string_view type_name(element_type type) {
    switch (type) {
        case element_type::ARRAY: return "an array";
        case element_type::OBJECT: return "an object";
        case element_type::INT64:
        case element_type::UINT64: return "an integer";
        case element_type::DOUBLE: return "a floating-point number";
        case element_type::STRING: return "a string";
        case element_type::BOOL: return "a boolean";
        case element_type::NULL_VALUE: return "null";
    }
    return "a value";
}

Problem wrong_type(const Where& where, element value, std::string_view expected) {
    return Problem(fmt::format("{}: invalid type: {}, expected {}", where.text(), type_name(value.type()), expected));
}

Read<std::string> read_text(const Where& where, element value) {
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) return wrong_type(where, value, "a string");
    return std::string(text);
}

Read<std::uint64_t> read_unsigned(const Where& where, element value, std::uint64_t max, std::string_view kind) {
    std::uint64_t number = 0;
    switch (value.type()) {
        case element_type::UINT64: number = value.get_uint64().value_unsafe(); break;
        case element_type::INT64: {
            std::int64_t signed_number = value.get_int64().value_unsafe();
            if (signed_number < 0) {
                return Problem(fmt::format("{}: invalid value: {} is negative, expected {}", where.text(), signed_number, kind));
            }
            number = static_cast<std::uint64_t>(signed_number);
            break;
        }
        default: return wrong_type(where, value, kind);
    }
    if (number > max) return Problem(fmt::format("{}: invalid value: {} is out of range for {}", where.text(), number, kind));
    return number;
}

// One recognised member of a JSON object: its key, where its value goes
// in `Members`, and whether the object must have it.
enum class Need { required, optional };
template <class Members>
struct Member {
    std::string_view key;
    std::optional<element> Members::*slot;
    Need need = Need::required;
};

Problem missing(const Where& where, std::string_view key) {
    return Problem(fmt::format("{}: missing field `{}`", where.text(), key));
}

// Walks an object's fields once into `Members`, refusing a recognised key
// seen twice, then a required member that is absent (in table order).
template <class Members, std::size_t N>
Read<Members> collect(const Where& where, element value, const std::array<Member<Members>, N>& table) {
    simdjson::dom::object object;
    if (value.get(object) != simdjson::SUCCESS) return wrong_type(where, value, "an object");
    Members found;
    for (auto field : object) {
        for (const auto& member : table) {
            if (field.key != member.key) continue;
            if (found.*member.slot) return Problem(fmt::format("{}: duplicate field `{}`", where.text(), member.key));
            found.*member.slot = field.value;
            break;
        }
    }
    for (const auto& member : table) {
        if (member.need == Need::required && !(found.*member.slot)) return missing(where, member.key);
    }
    return found;
}

struct ChunkMembers {
    std::optional<element> hash, size, packed;
};
constexpr std::array<Member<ChunkMembers>, 3> chunk_members{{
    {"hash", &ChunkMembers::hash},
    {"size", &ChunkMembers::size},
    {"packed", &ChunkMembers::packed},
}};

struct FileMembers {
    std::optional<element> path, size, hash, exec, chunks;
};
constexpr std::array<Member<FileMembers>, 5> file_members{{
    {"path", &FileMembers::path},
    {"size", &FileMembers::size},
    {"hash", &FileMembers::hash},
    {"exec", &FileMembers::exec, Need::optional},
    {"chunks", &FileMembers::chunks},
}};

struct ManifestMembers {
    std::optional<element> version, platform, launch, files;
};
constexpr std::array<Member<ManifestMembers>, 4> manifest_members{{
    {"version", &ManifestMembers::version},
    {"platform", &ManifestMembers::platform},
    {"launch", &ManifestMembers::launch},
    {"files", &ManifestMembers::files},
}};

Read<Chunk> read_chunk(const Where& where, element value) {
    auto fields = collect(where, value, chunk_members);
    if (!fields) return Problem(fields.error());
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    auto hash = read_text(where.at("hash"), *fields->hash);
    if (!hash) return Problem(hash.error());
    // The digest names an object on the server; anything else could
    // never verify and must not become part of a URL.
    if (!is_digest_text(*hash)) {
        return Problem(fmt::format("{}: invalid chunk digest \"{}\", expected 64 lowercase hexadecimal characters",
                                   where.at("hash").text(), *hash));
    }
    auto size = read_unsigned(where.at("size"), *fields->size, max32, "an unsigned 32-bit integer");
    if (!size) return Problem(size.error());
    auto packed = read_unsigned(where.at("packed"), *fields->packed, max32, "an unsigned 32-bit integer");
    if (!packed) return Problem(packed.error());
    // A larger object could only be found too long once downloaded, after
    // every other chunk had come.
    if (*packed > detail::max_packed) {
        return Problem(fmt::format("{}: {} bytes is more than the largest chunk object an update downloads ({} bytes)",
                                   where.at("packed").text(), *packed, detail::max_packed));
    }
    return Chunk{std::move(*hash), static_cast<std::uint32_t>(*size), static_cast<std::uint32_t>(*packed)};
}

Read<FileEntry> read_file_entry(const Where& where, element value) {
    auto fields = collect(where, value, file_members);
    if (!fields) return Problem(fields.error());
    FileEntry entry;
    auto path = read_text(where.at("path"), *fields->path);
    if (!path) return Problem(path.error());
    if (!is_safe_relative_path(*path)) {
        return Problem(fmt::format("{}: unsafe path \"{}\": it must stay inside the install directory",
                                   where.at("path").text(), *path));
    }
    // The engine keeps its record, marker and staging there; a release
    // file in it would be overwritten or deleted by the engine's own finish.
    if (is_engine_path(*path)) {
        return Problem(fmt::format("{}: path \"{}\" is inside the engine's own directory \"{}\"",
                                   where.at("path").text(), *path, reserved_dir));
    }
    entry.path = std::move(*path);
    auto size = read_unsigned(where.at("size"), *fields->size, std::numeric_limits<std::uint64_t>::max(),
                              "an unsigned 64-bit integer");
    if (!size) return Problem(size.error());
    entry.size = *size;
    auto hash = read_text(where.at("hash"), *fields->hash);
    if (!hash) return Problem(hash.error());
    // Computed digests are lowercase text: any other form could never
    // verify, and would be found out only after every chunk had come.
    if (!is_digest_text(*hash)) {
        return Problem(fmt::format("{}: invalid file digest \"{}\", expected 64 lowercase hexadecimal characters",
                                   where.at("hash").text(), *hash));
    }
    entry.hash = std::move(*hash);
    if (auto exec = fields->exec) {
        if (exec->get(entry.exec) != simdjson::SUCCESS) return wrong_type(where.at("exec"), *exec, "a boolean");
    }
    simdjson::dom::array chunks;
    if (fields->chunks->get(chunks) != simdjson::SUCCESS) return wrong_type(where.at("chunks"), *fields->chunks, "an array");
    entry.chunks.reserve(chunks.size());
    std::size_t index = 0;
    // A size the chunks don't fill would install and then never verify.
    // Wrapping needs more than 2^32 chunks, but it is checked, not assumed.
    std::uint64_t total = 0;
    bool overflow = false;
    for (element item : chunks) {
        auto chunk = read_chunk(Where{where.file, static_cast<std::int64_t>(index++), {}}, item);
        if (!chunk) return Problem(chunk.error());
        overflow |= __builtin_add_overflow(total, std::uint64_t{chunk->size}, &total);
        entry.chunks.push_back(std::move(*chunk));
    }
    if (overflow) {
        return Problem(fmt::format("{}: the chunk sizes of \"{}\" add up to more than {} bytes", where.text(), entry.path,
                                   std::numeric_limits<std::uint64_t>::max()));
    }
    if (total != entry.size) {
        return Problem(fmt::format("{}: \"{}\" has size {} but its chunk sizes add up to {}", where.text(), entry.path,
                                   entry.size, total));
    }
    return entry;
}

Read<Manifest> read_manifest(element root) {
    const Where top;
    auto fields = collect(top, root, manifest_members);
    if (!fields) return Problem(fields.error());
    Manifest manifest;
    auto version = read_text(top.at("version"), *fields->version);
    if (!version) return Problem(version.error());
    manifest.version = std::move(*version);
    auto platform = read_text(top.at("platform"), *fields->platform);
    if (!platform) return Problem(platform.error());
    manifest.platform = std::move(*platform);
    auto launch = read_text(top.at("launch"), *fields->launch);
    if (!launch) return Problem(launch.error());
    if (!is_safe_relative_path(*launch)) {
        return Problem(fmt::format("launch: unsafe path \"{}\": it must stay inside the install directory", *launch));
    }
    if (is_engine_path(*launch)) {
        return Problem(fmt::format("launch: path \"{}\" is inside the engine's own directory \"{}\"", *launch,
                                   reserved_dir));
    }
    manifest.launch = std::move(*launch);
    simdjson::dom::array files;
    if (fields->files->get(files) != simdjson::SUCCESS) return wrong_type(top.at("files"), *fields->files, "an array");
    manifest.files.reserve(files.size());
    std::size_t index = 0;
    for (element item : files) {
        auto entry = read_file_entry(Where{static_cast<std::int64_t>(index++), -1, {}}, item);
        if (!entry) return Problem(entry.error());
        manifest.files.push_back(std::move(*entry));
    }
    std::vector<std::string_view> paths;
    paths.reserve(manifest.files.size());
    for (const auto& entry : manifest.files) paths.push_back(entry.path);
    if (auto problem = detail::release_problem(paths, manifest.launch)) return Problem(std::move(*problem));
    return manifest;
}

}  // namespace

// The path rules are reading rules: the reader applies them to every path a
// manifest names, and the publisher to the paths it is about to name.
bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool is_engine_path(std::string_view path) {
    // Exact, case-sensitive first component: ".KIV/x" and ".kivx/y" are
    // ordinary game files.
    return path.substr(0, path.find('/')) == reserved_dir;
}

namespace {

// `bytes` must be followed by simdjson's padding, readable.
Result<Manifest> parse_padded(const char* bytes, std::size_t length) {
    // The DOM parser validates the whole document, skipped values and
    // trailing content included, before we look at any field.
    simdjson::dom::parser parser;
    element root;
    if (auto error = parser.parse(bytes, length, false).get(root); error != simdjson::SUCCESS) {
        return fail_msg(simdjson::error_message(error));
    }
    auto manifest = read_manifest(root);
    if (!manifest) return fail_msg(std::move(manifest.error()));
    return std::move(*manifest);
}

}  // namespace

Result<Manifest> Manifest::parse(std::string_view bytes) {
    simdjson::padded_string padded(bytes);
    return parse_padded(padded.data(), padded.size());
}

Result<Manifest> Manifest::parse_buffer(std::string& bytes) {
    std::size_t length = bytes.size();
    bytes.resize(length + simdjson::SIMDJSON_PADDING);
    return parse_padded(bytes.data(), length);
}

Result<Manifest> Manifest::load(const std::filesystem::path& path) {
    auto bytes = util::read_whole_file(path, parse_padding);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading {}", path.string())));
    auto manifest = parse_buffer(*bytes);
    if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", path.string())));
    return manifest;
}

}  // namespace kivpatch::manifest
