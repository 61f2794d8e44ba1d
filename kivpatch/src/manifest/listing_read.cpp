// The listing reader: one pass of simdjson's On-Demand API over the
// document, keeping paths, sizes and digests and dropping chunk lists once
// checked, with no DOM beside the bytes. It is deliberately narrower than
// the strict reader: an unknown key, an escaped string or anything else it
// does not take hands the document to Manifest::parse, whose verdict and
// message then stand. So it never accepts what the strict reader refuses,
// and every refusal carries the strict reader's text.

#include <simdjson.h>

#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kivpatch/hash.hpp"
#include "kivpatch/listing.hpp"
#include "manifest/release_rules.hpp"

namespace kivpatch::manifest {

class ListingBuilder {
public:
    void set_head(std::string_view version, std::string_view platform, std::string_view launch) {
        listing_.version_ = version;
        listing_.platform_ = platform;
        listing_.launch_ = launch;
    }
    void reserve(std::size_t files, std::size_t text_bytes) {
        listing_.files_.reserve(files);
        listing_.texts_.reserve(text_bytes);
    }
    void add(std::string_view path, std::uint64_t size, std::string_view hash, bool exec) {
        Listing::Entry entry;
        entry.size = size;
        entry.path_at = static_cast<std::uint32_t>(listing_.texts_.size());
        entry.path_length = static_cast<std::uint32_t>(path.size());
        listing_.texts_.append(path);
        // statx and openat take the path as it lies in the arena.
        listing_.texts_.push_back('\0');
        entry.hash_at = static_cast<std::uint32_t>(listing_.texts_.size());
        entry.hash_length = static_cast<std::uint32_t>(hash.size());
        listing_.texts_.append(hash);
        entry.exec = exec ? 1 : 0;
        listing_.files_.push_back(entry);
    }
    Listing take() && { return std::move(listing_); }

private:
    Listing listing_;
};

namespace {

namespace od = simdjson::ondemand;

// The text of a string value that needs no unescaping and holds no control
// character, as it lies in the document; nothing for anything else. The
// value is consumed, as every value read here is: On-Demand checks the
// commas and brackets around what it consumes, not around what it skips.
std::optional<std::string_view> plain_text(od::value value) {
    od::raw_json_string raw;
    if (value.get_raw_json_string().get(raw) != simdjson::SUCCESS) return std::nullopt;
    // Stage 1 has found the closing quote; with no backslash before it,
    // the first quote is that one.
    const char* start = raw.raw();
    const char* end = start;
    for (; *end != '"'; ++end) {
        if (*end == '\\' || static_cast<unsigned char>(*end) < 0x20) return std::nullopt;
    }
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

std::optional<std::uint64_t> unsigned_number(od::value value, std::uint64_t max) {
    std::uint64_t number = 0;
    if (value.get_uint64().get(number) != simdjson::SUCCESS || number > max) return std::nullopt;
    return number;
}

// Calls `take(key, value)` for each field of `value`, an object; false when
// `take` declines a field or the object is malformed.
template <class Take>
bool each_field(od::value value, Take&& take) {
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto item : object) {
        od::field field;
        if (std::move(item).get(field) != simdjson::SUCCESS) return false;
        if (!take(field.key(), field.value())) return false;
    }
    return true;
}

// One seen-once slot per recognised key.
struct Seen {
    unsigned bits = 0;
    bool first(unsigned bit) {
        if ((bits & bit) != 0) return false;
        bits |= bit;
        return true;
    }
};

// Whether a chunk list is well formed and its sizes add up to `size`.
bool chunks_fill(od::value value, std::uint64_t size) {
    od::array chunks;
    if (value.get_array().get(chunks) != simdjson::SUCCESS) return false;
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t total = 0;
    for (auto item : chunks) {
        od::value chunk;
        if (std::move(item).get(chunk) != simdjson::SUCCESS) return false;
        Seen seen;
        std::uint64_t chunk_size = 0;
        bool ok = each_field(chunk, [&](od::raw_json_string key, od::value field) {
            if (key.unsafe_is_equal("hash")) {
                auto hash = plain_text(field);
                return seen.first(1) && hash && is_digest_text(*hash);
            }
            if (key.unsafe_is_equal("size")) {
                auto number = unsigned_number(field, max32);
                if (number) chunk_size = *number;
                return seen.first(2) && number.has_value();
            }
            if (key.unsafe_is_equal("packed")) {
                return seen.first(4) && unsigned_number(field, std::min<std::uint64_t>(max32, detail::max_packed));
            }
            return false;
        });
        if (!ok || seen.bits != 7 || __builtin_add_overflow(total, chunk_size, &total)) return false;
    }
    return total == size;
}

// `paths` gathers each file's path as it lies in the document, for the
// rules between files.
template <class Sink>
bool read_files(od::value value, Sink& out, std::vector<std::string_view>& paths) {
    od::array files;
    if (value.get_array().get(files) != simdjson::SUCCESS) return false;
    for (auto item : files) {
        od::value file;
        if (std::move(item).get(file) != simdjson::SUCCESS) return false;
        Seen seen;
        std::string_view path, hash;
        std::uint64_t size = 0;
        bool exec = false;
        bool ok = each_field(file, [&](od::raw_json_string key, od::value field) {
            if (key.unsafe_is_equal("path")) {
                auto text = plain_text(field);
                if (!seen.first(1) || !text || !is_safe_relative_path(*text) || is_engine_path(*text)) return false;
                path = *text;
                return true;
            }
            if (key.unsafe_is_equal("size")) {
                auto number = unsigned_number(field, std::numeric_limits<std::uint64_t>::max());
                if (!seen.first(2) || !number) return false;
                size = *number;
                return true;
            }
            if (key.unsafe_is_equal("hash")) {
                auto text = plain_text(field);
                if (!seen.first(4) || !text || !is_digest_text(*text)) return false;
                hash = *text;
                return true;
            }
            if (key.unsafe_is_equal("exec")) return seen.first(8) && field.get_bool().get(exec) == simdjson::SUCCESS;
            if (key.unsafe_is_equal("chunks")) {
                if (!seen.first(16)) return false;
                // On-Demand reads forward only; a size still to come cannot
                // be checked against here, so such a file goes the strict way.
                return (seen.bits & 2) != 0 && chunks_fill(field, size);
            }
            return false;
        });
        if (!ok || (seen.bits | 8) != 31) return false;
        out.add(path, size, hash, exec);
        paths.push_back(path);
    }
    return true;
}

// Hands the document's files to `out` in order, then its head; false when
// it gives the document up, perhaps after some files.
template <class Sink>
bool read_listing(const char* bytes, std::size_t length, std::size_t capacity, Sink& out) {
    // The strict reader refuses invalid UTF-8 anywhere; strings read here
    // are taken as they lie, so the whole document is checked first.
    if (!simdjson::validate_utf8(bytes, length)) return false;
    od::parser parser;
    od::document document;
    if (parser.iterate(simdjson::padded_string_view(bytes, length, capacity)).get(document) != simdjson::SUCCESS) {
        return false;
    }
    od::object root;
    if (document.get_object().get(root) != simdjson::SUCCESS) return false;
    // For the most the document could hold, so nothing is copied as it
    // grows; pages never written to cost no memory.
    out.reserve(length / 32, length);
    Seen seen;
    std::string_view version, platform, launch;
    std::vector<std::string_view> paths;
    for (auto item : root) {
        od::field field;
        if (std::move(item).get(field) != simdjson::SUCCESS) return false;
        od::raw_json_string key = field.key();
        od::value value = field.value();
        std::string_view* text = nullptr;
        unsigned bit = 0;
        if (key.unsafe_is_equal("version")) {
            text = &version;
            bit = 1;
        } else if (key.unsafe_is_equal("platform")) {
            text = &platform;
            bit = 2;
        } else if (key.unsafe_is_equal("launch")) {
            text = &launch;
            bit = 4;
        } else if (key.unsafe_is_equal("files")) {
            if (!seen.first(8) || !read_files(value, out, paths)) return false;
            continue;
        } else {
            return false;
        }
        auto found = plain_text(value);
        if (!seen.first(bit) || !found) return false;
        *text = *found;
    }
    if (seen.bits != 15 || !is_safe_relative_path(launch) || is_engine_path(launch)) return false;
    if (detail::release_problem(paths, launch)) return false;
    // Nothing may follow the object.
    const char* rest = nullptr;
    if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return false;
    out.set_head(version, platform, launch);
    return true;
}

// Hands each file on with its index, keeping nothing.
struct Forward {
    const std::function<void(std::size_t, Listing::File)>* each;
    std::size_t next = 0;
    Listing::Head head;

    void reserve(std::size_t, std::size_t) {}
    void add(std::string_view path, std::uint64_t size, std::string_view hash, bool exec) {
        (*each)(next++, Listing::File{path, size, hash, exec});
    }
    void set_head(std::string_view version, std::string_view platform, std::string_view launch) {
        head = {std::string(version), std::string(platform), std::string(launch)};
    }
};

}  // namespace

Listing Listing::of(const Manifest& manifest) {
    ListingBuilder out;
    std::size_t text_bytes = 0;
    for (const auto& file : manifest.files) text_bytes += file.path.size() + 1 + file.hash.size();
    out.reserve(manifest.files.size(), text_bytes);
    out.set_head(manifest.version, manifest.platform, manifest.launch);
    for (const auto& file : manifest.files) out.add(file.path, file.size, file.hash, file.exec);
    return std::move(out).take();
}

Result<Listing> Listing::parse_buffer(std::string& bytes) {
    std::size_t length = bytes.size();
    bytes.resize(length + simdjson::SIMDJSON_PADDING);
    {
        ListingBuilder out;
        if (read_listing(bytes.data(), length, bytes.size(), out)) return std::move(out).take();
    }
    bytes.resize(length);
    // A copy, so that the bytes stay as they were for a signature check.
    auto manifest = Manifest::parse(bytes);
    if (!manifest) return fail(std::move(manifest.error()));
    return of(*manifest);
}

Result<Listing::Head> Listing::scan(std::string& bytes, const std::function<void(std::size_t, File)>& each) {
    std::size_t length = bytes.size();
    bytes.resize(length + simdjson::SIMDJSON_PADDING);
    Forward out{&each};
    if (read_listing(bytes.data(), length, bytes.size(), out)) return std::move(out.head);
    bytes.resize(length);
    auto manifest = Manifest::parse(bytes);
    if (!manifest) return fail(std::move(manifest.error()));
    std::size_t index = 0;
    for (const auto& file : manifest->files) each(index++, File{file.path, file.size, file.hash, file.exec});
    return Head{std::move(manifest->version), std::move(manifest->platform), std::move(manifest->launch)};
}

}  // namespace kivpatch::manifest
