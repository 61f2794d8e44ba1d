#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "install/session.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/listing.hpp"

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
    request.spare = manifest::parse_padding;
    return request;
}

namespace {

// The latest manifest of `platform` read by `read` from the body, which it
// may consume; failures as Installer::latest documents them.
template <class Read>
auto fetch_latest(const Installer& installer, std::string_view platform, Read read) -> decltype(read(std::declval<std::string&>())) {
    std::string url = installer.manifest_url(platform);
    auto response = installer.agent().get(installer.manifest_request(url));
    if (!response) {
        auto& failure = response.error();
        if (failure.stage == http::Failure::Stage::body) return fail(std::move(failure.error));
        return fail(std::move(failure.error).context(fmt::format("fetching {}", url)));
    }
    auto parsed = read(response->body);
    if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("parsing {}", url)));
    return parsed;
}

}  // namespace

Result<Manifest> Installer::latest(std::string_view platform) const {
    return fetch_latest(*this, platform, [](std::string& body) { return Manifest::parse_buffer(body); });
}

namespace detail {

Result<Listing> latest_listing(const Installer& installer, std::string_view platform) {
    return fetch_latest(installer, platform, [](std::string& body) { return Listing::parse_buffer(body); });
}

}  // namespace detail

}  // namespace kivpatch::install
