#include <chrono>
#include <string>

#include <fmt/format.h>

#include "install/signature.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/store.hpp"

namespace kivpatch::install {
namespace {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::string unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return std::to_string(seconds < 0 ? 0 : seconds);
}

// A minisign signature is a few hundred bytes; its trusted comment is ours.
constexpr std::size_t signature_limit = 64u * 1024u;

// The manifest and its signature are asked for the same way: the changing
// query keeps caches between us and the server from answering with an
// older copy.
http::Request server_request(std::string url, const std::string& time) {
    http::Request request;
    request.url = std::move(url);
    request.query = {{"t", time}};
    return request;
}

// The manifest's body. Fails with "fetching {url}" over the client's
// error, or the client's error alone when the body cannot be read.
Result<std::string> fetch_manifest(const http::Agent& agent, const std::string& url, const std::string& time) {
    auto response = agent.get(server_request(url, time));
    if (!response) {
        auto& failure = response.error();
        if (failure.stage == http::Failure::Stage::body) return fail(std::move(failure.error));
        return fail(std::move(failure.error).context(fmt::format("fetching {}", url)));
    }
    return std::move(response->body);
}

// The signature's text. A server without one answers 404; that is worth
// saying plainly, since it is what a store published without a key shows.
Result<std::string> fetch_signature(const http::Agent& agent, const std::string& url, const std::string& time) {
    auto request = server_request(url, time);
    request.fail_on_error_status = false;
    request.limit = signature_limit;
    auto response = agent.get(request);
    if (!response) return fail(std::move(response.error().error).context(fmt::format("fetching {}", url)));
    if (response->status == 404 || response->status == 410) {
        return fail_msg(fmt::format("latest.json has no signature ({} is missing)", url));
    }
    if (response->status >= 400) {
        return fail_msg(fmt::format("fetching {}: the server answered with status {}", url, response->status));
    }
    return std::move(response->body);
}

}  // namespace

Result<Manifest> Installer::latest(std::string_view platform) const {
    const std::string url = manifest_url(platform);
    const auto parse = [&](const std::string& bytes) -> Result<Manifest> {
        auto manifest = Manifest::parse(bytes);
        if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", url)));
        return manifest;
    };
    if (!options_.content_key) {
        auto bytes = fetch_manifest(agent(), url, unix_seconds_now());
        if (!bytes) return fail(std::move(bytes.error()));
        return parse(*bytes);
    }

    const minisign::PublicKey& key = *options_.content_key;
    const auto refused = [](Error error) { return fail(std::move(error).context("verifying latest.json")); };
    const std::string signature_url = manifest_signature_url(platform);
    for (int attempt = 1;; ++attempt) {
        const std::string time = unix_seconds_now();
        auto bytes = fetch_manifest(agent(), url, time);
        if (!bytes) return fail(std::move(bytes.error()));
        auto manifest = parse(*bytes);
        if (!manifest) return manifest;
        auto text = fetch_signature(agent(), signature_url, time);
        if (!text) return refused(std::move(text.error()));
        auto signature = minisign::parse_signature_text(*text);
        if (!signature) return refused(std::move(signature.error()).context(fmt::format("reading {}", signature_url)));
        // This key's signature over other bytes: most likely the old
        // manifest fetched just before a publisher put the new one and its
        // signature in place. The second look sees both new.
        if (attempt == 1 && signature->key_id == key.key_id && !minisign::signs(key, *signature, *bytes)) continue;
        const auto floor = detail::installed_published(*this, key);
        if (auto checked = detail::check_signed(key, *signature, *bytes, platform, *manifest, floor); !checked) {
            return refused(std::move(checked.error()));
        }
        manifest->signature = std::move(*text);
        return manifest;
    }
}

}  // namespace kivpatch::install
