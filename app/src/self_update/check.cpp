/*
 * Finds out whether a newer launcher release is offered. check asks the configured endpoints in
 * order until one returns a readable release document. It then compares that release's version
 * with the running one and picks the archive for this platform.
 */
#include "self_update/check.hpp"

#include <fmt/format.h>

namespace kiv::self_update {

namespace {

// Release documents are a few hundred bytes; anything near this is not one.
constexpr std::size_t document_limit = 1024u * 1024u;

}  // namespace

kivpatch::Result<std::optional<Update>> check(const kivpatch::http::Agent& agent, const UpdaterConfig& config,
                                              const kivpatch::SemVer& current) {
    std::optional<Release> found;
    // This message is the failure returned when config.endpoints is empty, since the loop then
    // never replaces it.
    auto last_failure = kivpatch::Error::msg("no update endpoint is configured");
    for (const auto& endpoint : config.endpoints) {
        kivpatch::http::Request request;
        request.url = endpoint;
        request.headers = {"Accept: application/json"};
        // Error statuses come back as responses so that 204 and other codes can be told apart
        // here.
        request.fail_on_error_status = false;
        request.limit = document_limit;
        auto response = agent.get(request);
        if (!response) {
            last_failure = std::move(response.error().error).context(fmt::format("fetching {}", endpoint));
            continue;
        }
        // A 204 from any endpoint ends the search at once with no update; later endpoints are not
        // asked.
        if (response->status == 204) return std::nullopt;
        if (response->status < 200 || response->status > 299) {
            last_failure = kivpatch::http::status_error(response->status).context(fmt::format("fetching {}", endpoint));
            continue;
        }
        auto release = parse_release(response->body);
        if (!release) {
            last_failure = std::move(release.error()).context(fmt::format("reading {}", endpoint));
            continue;
        }
        found = std::move(*release);
        break;
    }
    if (!found) return kivpatch::fail(std::move(last_failure));
    // A result at or below zero means the release is the same as or older than current: found
    // 1.2.0 against running 1.2.0 gives no update.
    if (kivpatch::precedence(found->semver, current) <= 0) return std::nullopt;
    auto archive = archive_for(*found, config.platform_keys);
    if (!archive) {
        return kivpatch::fail_msg(fmt::format("the launcher release {} has no archive for {}", found->version,
                                              fmt::join(config.platform_keys, " or ")));
    }
    return Update{std::move(*found), std::move(*archive)};
}

}  // namespace kiv::self_update
