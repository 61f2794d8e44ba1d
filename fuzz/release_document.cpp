// libFuzzer target: the release-document reader, with the version and
// date readers it calls, on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "self_update/release.hpp"
#include "kivpatch/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto release = kiv::self_update::parse_release(text);
    if (release) {
        static const std::vector<std::string> keys{"linux-x86_64-app", "linux-x86_64"};
        (void)kiv::self_update::archive_for(*release, keys);
        // A version that was read must compare equal to itself.
        if (kivpatch::precedence(release->semver, release->semver) != 0) __builtin_trap();
    }
    // The raw text as a version, too.
    if (auto v = kivpatch::parse_semver(text)) {
        if (kivpatch::precedence(*v, *v) != 0) __builtin_trap();
    }
    return 0;
}
