#include "self_update/bundle_swap.hpp"

#include <stdlib.h>

#include <fmt/format.h>

namespace kiv::self_update {

namespace fs = std::filesystem;

namespace {

kivpatch::Error fs_error(const std::error_code& ec, std::string context) {
    return kivpatch::Error::from(ec).context(std::move(context));
}

}  // namespace

kivpatch::Status replace_bundle(const fs::path& bundle, const fs::path& fresh) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) {
        return kivpatch::fail_msg(fmt::format("the launcher at {} is not a directory", bundle.string()));
    }
    // A fresh name that nothing else uses: renaming the bundle onto the empty
    // directory replaces it, so removing `aside` afterwards removes the old
    // bundle and nothing that merely sat beside it.
    std::string pattern =
        (bundle.parent_path() / fmt::format(".{}.old-XXXXXX", bundle.filename().string())).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return kivpatch::fail(
            kivpatch::Error::last_system().context(fmt::format("moving the launcher at {} aside", bundle.string())));
    }
    const fs::path aside = pattern;
    fs::rename(bundle, aside, ec);
    if (ec) {
        auto failure = fs_error(ec, fmt::format("moving the launcher at {} aside", bundle.string()));
        fs::remove(aside, ec);
        return kivpatch::fail(std::move(failure));
    }
    fs::rename(fresh, bundle, ec);
    if (ec) {
        auto failure = fs_error(ec, fmt::format("moving the new launcher to {}", bundle.string()));
        std::error_code back;
        fs::rename(aside, bundle, back);
        if (back) {
            return kivpatch::fail(std::move(failure).context(
                fmt::format("the old launcher is left at {} ({})", aside.string(), back.message())));
        }
        return kivpatch::fail(std::move(failure));
    }
    // The running program may still be using files of the old bundle;
    // Unix lets it, and the restart leaves them behind for good.
    fs::remove_all(aside, ec);
    return {};
}

}  // namespace kiv::self_update
