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

Result<Manifest> Installer::latest(std::string_view platform) const {
    std::string url = manifest_url(platform);
    // The changing query keeps caches between us and the server from
    // answering with an older manifest.
    http::Request request;
    request.url = url;
    request.query = {{"t", unix_seconds_now()}};
    auto response = agent().get(request);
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
