/*
 * Writes a Manifest as compact JSON with no whitespace: top-level keys version, platform, launch
 * and files; per file path, size, hash, exec and chunks; per chunk hash, size and packed. Strings
 * pass through append_json_string, and integers are formatted by fmt.
 */
#include <fmt/format.h>

#include "kivpatch/json.hpp"
#include "kivpatch/manifest.hpp"

namespace kivpatch::manifest {

std::string Manifest::to_bytes() const {
    std::string out;
    out.reserve(128 + files.size() * 256);
    out += "{\"version\":";
    append_json_string(out, version);
    out += ",\"platform\":";
    append_json_string(out, platform);
    out += ",\"launch\":";
    append_json_string(out, launch);
    out += ",\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileEntry& file = files[i];
        if (i) out.push_back(',');
        out += "{\"path\":";
        append_json_string(out, file.path);
        fmt::format_to(std::back_inserter(out), ",\"size\":{},\"hash\":", file.size);
        append_json_string(out, file.hash);
        // exec is written only when true, so false and an absent field give the same bytes.
        if (file.exec) out += ",\"exec\":true";
        out += ",\"chunks\":[";
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            const Chunk& chunk = file.chunks[k];
            if (k) out.push_back(',');
            out += "{\"hash\":";
            append_json_string(out, chunk.hash);
            // The "}}" in the fmt pattern is an escaped "}" that closes the chunk object.
            fmt::format_to(std::back_inserter(out), ",\"size\":{},\"packed\":{}}}", chunk.size, chunk.packed);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace kivpatch::manifest
