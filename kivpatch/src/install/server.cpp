#include <chrono>
#include <string>

#include <fmt/format.h>

#include "install/signature.hpp"
#include "kivpatch/install.hpp"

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

// The manifest's body. Fails with "fetching {url}" over the client's
// error, or the client's error alone when the body cannot be read.
Result<std::string> fetch_manifest(const Installer& installer, const std::string& url) {
    auto response = installer.agent().get(installer.manifest_request(url));
    if (!response) {
        auto& failure = response.error();
        if (failure.stage == http::Failure::Stage::body) return fail(std::move(failure.error));
        return fail(std::move(failure.error).context(fmt::format("fetching {}", url)));
    }
    return std::move(response->body);
}

// The signature's text, asked for as the manifest is. A server without
// one answers 404; that is worth saying plainly, since it is what a store
// published without a key shows.
Result<std::string> fetch_signature(const Installer& installer, const std::string& url) {
    auto request = installer.manifest_request(url);
    request.fail_on_error_status = false;
    request.limit = signature_limit;
    auto response = installer.agent().get(request);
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
    const std::string url = manifest_url(platform);
    const auto parse = [&](const std::string& bytes) -> Result<Manifest> {
        auto manifest = Manifest::parse(bytes);
        if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", url)));
        return manifest;
    };
    if (!options_.content_key) {
        // Nothing needs the bytes after the parse, so it may pad them in
        // place instead of copying a large manifest.
        auto bytes = fetch_manifest(*this, url);
        if (!bytes) return fail(std::move(bytes.error()));
        auto manifest = Manifest::parse_buffer(*bytes);
        if (!manifest) return fail(std::move(manifest.error()).context(fmt::format("parsing {}", url)));
        return manifest;
    }

    const minisign::PublicKey& key = *options_.content_key;
    const auto refused = [](Error error) { return fail(std::move(error).context("verifying latest.json")); };
    const std::string signature_url = manifest_signature_url(platform);
    for (int attempt = 1;; ++attempt) {
        auto bytes = fetch_manifest(*this, url);
        if (!bytes) return fail(std::move(bytes.error()));
        auto manifest = parse(*bytes);
        if (!manifest) return manifest;
        auto text = fetch_signature(*this, signature_url);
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
