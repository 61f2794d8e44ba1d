#include <chrono>
#include <string>

#include <fmt/format.h>

#include "kivpatch/install.hpp"

namespace kivpatch::install {
namespace {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::string unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace

http::Request Installer::manifest_request(std::string url) const {
    http::Request request;
    request.url = std::move(url);
    // The changing query keeps caches between us and the server from
    // answering with an older manifest.
    request.query = {{"t", unix_seconds_now()}};
    // A large manifest is mostly digests and paths and shrinks several
    // times over; chunk objects are zstd already and stay as they are.
    request.coding = http::Coding::any;
    // The check before Play waits on this request: a server that accepts
    // and never answers must count as offline soon, not after the stall rule.
    request.head_limit = options().manifest_head_limit;
    return request;
}

Result<Manifest> Installer::latest(std::string_view platform) const {
    std::string url = manifest_url(platform);
    auto response = agent().get(manifest_request(url));
    if (!response) {
        auto& failure = response.error();
        if (failure.stage == http::Failure::Stage::body) return fail(std::move(failure.error));
        return fail(std::move(failure.error).context(fmt::format("fetching {}", url)));
    }
    auto manifest = Manifest::parse_buffer(response->body);
    if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", url)));
    return manifest;
}

}  // namespace kivpatch::install
