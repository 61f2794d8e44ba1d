#pragma once

#include <optional>

#include "kivpatch/error.hpp"
#include "kivpatch/http.hpp"
#include "self_update/release.hpp"
#include "kivpatch/semver.hpp"
#include "self_update/updater_config.hpp"

namespace kiv::self_update {

// A newer release and the archive it serves this platform.
struct Update {
    Release release;
    PlatformArchive archive;
};

// Asks each endpoint in turn for the release document ("Accept:
// application/json"): the first 2xx answer with a readable document ends
// the search, and 204 means there is nothing new. Returns nothing when the
// release is not newer than `current` under SemVer precedence. Fails when
// no endpoint gave a document (with the last endpoint's failure), or when
// a newer release serves none of `config.platform_keys`.
kivpatch::Result<std::optional<Update>> check(const kivpatch::http::Agent& agent, const UpdaterConfig& config,
                                              const kivpatch::SemVer& current);

}  // namespace kiv::self_update
