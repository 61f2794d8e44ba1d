/*
 * Fetches a release archive into memory with one GET, capped at archive_limit, and returns its
 * bytes only for a 2xx answer.
 */
#include "self_update/download.hpp"

#include <fmt/format.h>

namespace kiv::self_update {

kivpatch::Result<std::string> download(const kivpatch::http::Agent& agent, const std::string& url) {
    kivpatch::http::Request request;
    request.url = url;
    request.headers = {"Accept: application/octet-stream"};
    // Error statuses come back as responses so this function can report the status in its own
    // message.
    request.fail_on_error_status = false;
    request.limit = archive_limit;
    auto response = agent.get(request);
    if (!response) return kivpatch::fail(std::move(response.error().error).context(fmt::format("downloading {}", url)));
    if (response->status < 200 || response->status > 299) {
        return kivpatch::fail_msg(fmt::format("Download request failed with status: {}", response->status));
    }
    return std::move(response->body);
}

}  // namespace kiv::self_update
