#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "install/session.hpp"
#include "install/signature.hpp"
#include "kivpatch/install.hpp"
#include "kivpatch/listing.hpp"

namespace kivpatch::install {

using detail::LatestFailure;

namespace {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A minisign signature is a few hundred bytes; its trusted comment is ours.
constexpr std::size_t signature_limit = 64u * 1024u;

// The manifest's body from its answer. Fails with "fetching {url}" over
// the client's error, whether the request or the body failed: a message
// about bytes left to read is no help without the address it came from.
Result<std::string> manifest_body(http::Outcome response, const std::string& url) {
    if (!response) return fail(std::move(response.error().error).context(fmt::format("fetching {}", url)));
    return std::move(response->body);
}

// The signature is asked for as the manifest is, but its status is read
// here rather than failed on.
http::Request signature_request(const Installer& installer, const std::string& url) {
    auto request = installer.manifest_request(url);
    request.fail_on_error_status = false;
    request.limit = signature_limit;
    request.connection = http::Connection::beside;
    return request;
}

// The signature's text from its answer. A server without one answers 404;
// that is worth saying plainly, since it is what a store published without
// a key shows, and it is a refusal: the server answered.
std::expected<std::string, LatestFailure> signature_text(http::Outcome response, const std::string& url) {
    if (!response) {
        return std::unexpected(LatestFailure{std::move(response.error().error).context(fmt::format("fetching {}", url))});
    }
    if (response->status == 404 || response->status == 410) {
        return std::unexpected(
            LatestFailure{Error::msg(fmt::format("latest.json has no signature ({} is missing)", url)), true});
    }
    if (response->status >= 400) {
        return std::unexpected(LatestFailure{
            http::status_error(response->status).context(fmt::format("fetching {}", url))});
    }
    return std::move(response->body);
}

}  // namespace

http::Request Installer::manifest_request(std::string url) const {
    http::Request request;
    request.url = std::move(url);
    // The changing query keeps caches between us and the server from
    // answering with an older manifest.
    request.query = {{"t", std::to_string(unix_seconds_now())}};
    // A large manifest is mostly digests and paths and shrinks several
    // times over; chunk objects are zstd already and stay as they are.
    request.coding = http::Coding::any;
    // The first request of an update or a check: it waits on no other's
    // connection, and the chunks share its own after it.
    request.connection = http::Connection::lead;
    // The check before Play waits on this request: a server that accepts
    // and never answers must count as offline soon, not after the stall rule.
    request.head_limit = options().manifest_head_limit;
    // Nor must one that answers at a crawl: past the deadline the check
    // offers the installed game rather than keep the player waiting.
    request.deadline = {.allowance = options().manifest_allowance, .min_rate = options().manifest_min_rate};
    return request;
}

namespace {

// The two forms the latest manifest is read into. Either reader may pad
// the bytes in place: by then nothing needs them as they arrived.
Result<Manifest> read_manifest(std::string& bytes, const Manifest*) { return Manifest::parse_buffer(bytes); }
Result<Listing> read_manifest(std::string& bytes, const Listing*) { return Listing::parse_buffer(bytes); }
std::string_view platform_of(const Manifest& manifest) { return manifest.platform; }
std::string_view version_of(const Manifest& manifest) { return manifest.version; }
std::string_view platform_of(const Listing& listing) { return listing.platform(); }
std::string_view version_of(const Listing& listing) { return listing.version(); }

// The manifest from the server `mirror`, and with a key its signature
// from the same server.
template <class Form>
std::expected<Form, LatestFailure> fetch_latest_from(const Installer& installer, std::string_view platform,
                                                     std::size_t mirror) {
    constexpr const Form* form = nullptr;
    const std::string url = installer.manifest_url(platform, mirror);
    const auto offline = [](Error error) { return std::unexpected(LatestFailure{std::move(error)}); };
    const auto parsing = [&](Error error) { return offline(std::move(error).context(fmt::format("parsing {}", url))); };
    if (!installer.options().content_key) {
        auto bytes = manifest_body(installer.agent().get(installer.manifest_request(url)), url);
        if (!bytes) return offline(std::move(bytes.error()));
        auto latest = read_manifest(*bytes, form);
        if (!latest) return parsing(std::move(latest.error()));
        return std::move(*latest);
    }

    const minisign::PublicKey& key = *installer.options().content_key;
    const auto context = [](LatestFailure failure) {
        failure.error = std::move(failure.error).context("verifying latest.json");
        return std::unexpected(std::move(failure));
    };
    const auto refused = [&](Error error) { return context(LatestFailure{std::move(error), true}); };
    const std::string signature_url = installer.manifest_signature_url(platform, mirror);
    for (int attempt = 1;; ++attempt) {
        // Side by side: the signature costs no round trip of its own.
        auto manifest = installer.agent().start(installer.manifest_request(url));
        auto signature_answer = installer.agent().start(signature_request(installer, signature_url));
        auto bytes = manifest_body(manifest.wait(), url);
        // The manifest's failure is the one told, as if the signature had
        // not been asked for; that request is cancelled on the way out.
        if (!bytes) return offline(std::move(bytes.error()));
        auto text = signature_text(signature_answer.wait(), signature_url);
        if (!text) return context(std::move(text.error()));
        auto signature = minisign::parse_signature_text(*text);
        if (!signature) return refused(std::move(signature.error()).context(fmt::format("reading {}", signature_url)));
        // The bytes reach no reader before the signature over them holds:
        // a parser is the largest surface a hostile server can reach.
        const auto now = unix_seconds_now();
        auto stamp = detail::check_signature(key, *signature, *bytes, platform, now,
                                             detail::installed_stamp(installer, key, now));
        if (!stamp) {
            // This key's signature over other bytes: most likely the old
            // manifest fetched just before a publisher put the new one and
            // its signature in place. The second look sees both new.
            if (attempt == 1 && signature->key_id == key.key_id && !minisign::signs(key, *signature, *bytes)) continue;
            return refused(std::move(stamp.error()));
        }
        auto latest = read_manifest(*bytes, form);
        if (!latest) return parsing(std::move(latest.error()));
        if (auto stamped = detail::check_stamped(*stamp, platform_of(*latest), version_of(*latest)); !stamped) {
            return refused(std::move(stamped.error()));
        }
        if constexpr (std::is_same_v<Form, Manifest>) latest->signature = std::move(*text);
        return std::move(*latest);
    }
}

// From the first server that answers, which then serves the chunks first.
// A refusal is the verdict on what a server answered and ends the search;
// a server that cannot be reached or read gives way to the next, and the
// last one's failure is the one told.
template <class Form>
std::expected<Form, LatestFailure> fetch_latest(const Installer& installer, std::string_view platform) {
    for (std::size_t mirror = 0;; ++mirror) {
        auto latest = fetch_latest_from<Form>(installer, platform, mirror);
        if (latest) installer.mirror_answered(mirror);
        if (latest || latest.error().refused || mirror + 1 == installer.bases().size()) return latest;
    }
}

}  // namespace

Result<Manifest> Installer::latest(std::string_view platform) const {
    auto latest = fetch_latest<Manifest>(*this, platform);
    if (!latest) return fail(std::move(latest.error().error));
    return std::move(*latest);
}

namespace detail {

std::expected<Listing, LatestFailure> latest_listing(const Installer& installer, std::string_view platform) {
    return fetch_latest<Listing>(installer, platform);
}

}  // namespace detail

}  // namespace kivpatch::install
