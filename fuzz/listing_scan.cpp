// libFuzzer target: the one-pass listing reader on arbitrary bytes, held
// to what the whole-document reader makes of the same bytes: it accepts
// and refuses the same documents with the same text, hands on the same
// files in order (indices from 0, rising by one, or back to 0 when it
// reads the document a second way), with the same head, and leaves the
// document as it was once resized back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivpatch/listing.hpp"

namespace {

struct Seen {
    std::string path;
    std::uint64_t size;
    std::string hash;
    bool exec;

    bool operator==(const Seen&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivpatch;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string whole_bytes(text);
    auto whole = Listing::parse_buffer(whole_bytes);

    std::string bytes(text);
    std::vector<Seen> seen;
    bool bad_index = false;
    auto head = Listing::scan(bytes, [&](std::size_t index, Listing::File file) {
        // The views last only for the call: keep copies.
        if (index == 0) seen.clear();
        if (index != seen.size()) bad_index = true;
        seen.push_back({std::string(file.path), file.size, std::string(file.hash), file.exec});
    });
    if (bad_index) __builtin_trap();
    bytes.resize(size);
    if (bytes != text) __builtin_trap();

    if (head.has_value() != whole.has_value()) __builtin_trap();
    if (!head) {
        if (head.error().chain_form() != whole.error().chain_form()) __builtin_trap();
        return 0;
    }
    if (head->version != whole->version() || head->platform != whole->platform() ||
        head->launch != whole->launch())
        __builtin_trap();
    if (seen.size() != whole->size()) __builtin_trap();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Listing::File file = (*whole)[i];
        if (!(seen[i] == Seen{std::string(file.path), file.size, std::string(file.hash), file.exec})) __builtin_trap();
    }
    return 0;
}
