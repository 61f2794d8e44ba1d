#pragma once

#include <string>

#include "kivpatch/error.hpp"
#include "kivpatch/http.hpp"

namespace kiv::self_update {

// Largest launcher archive we hold in memory.
inline constexpr std::size_t archive_limit = 256u * 1024u * 1024u;

// GETs a release archive whole ("Accept: application/octet-stream").
// Fails with "Download request failed with status: N" for a status
// outside 2xx, or with the client's text under "downloading URL".
kivpatch::Result<std::string> download(const kivpatch::http::Agent& agent, const std::string& url);

}  // namespace kiv::self_update
