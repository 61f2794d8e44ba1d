// libFuzzer target: the manifest reader on arbitrary bytes, as a server's
// latest manifest reaches it, and what every manifest it accepts keeps:
// paths inside the install directory and out of the engine's folder,
// chunk digests fit for a URL, file sizes equal to their chunks' sum; and
// the listing reader of the quick check, which must take exactly what the
// strict reader takes, with the same files, and refuse with its text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivpatch/hash.hpp"
#include "kivpatch/listing.hpp"
#include "kivpatch/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivpatch;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = Manifest::parse(text);
    std::string buffer(text);
    auto listing = Listing::parse_buffer(buffer);
    if (listing.has_value() != parsed.has_value()) __builtin_trap();
    if (listing && !(*listing == Listing::of(*parsed))) __builtin_trap();
    if (!listing && listing.error().chain_form() != parsed.error().chain_form()) __builtin_trap();
    if (!parsed) {
        // The page shows the chain; an empty reason would say nothing.
        if (parsed.error().chain_form().empty()) __builtin_trap();
        return 0;
    }
    if (!manifest::is_safe_relative_path(parsed->launch)) __builtin_trap();
    for (const FileEntry& file : parsed->files) {
        if (!manifest::is_safe_relative_path(file.path) || manifest::is_engine_path(file.path)) __builtin_trap();
        std::uint64_t total = 0;
        for (const Chunk& chunk : file.chunks) {
            if (!is_digest_text(chunk.hash)) __builtin_trap();
            total += chunk.size;
        }
        if (total != file.size) __builtin_trap();
    }
    return 0;
}
