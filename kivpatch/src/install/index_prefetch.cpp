#include "install/index_prefetch.hpp"

#include <utility>

#include "kivpatch/store.hpp"

namespace kivpatch::install::detail {
namespace {

// An index lists one entry per new chunk of a release; this is room for
// hundreds of thousands of them.
constexpr std::size_t index_limit = 64u << 20;

// Sent at the same time as the manifest, on a connection of its own.
http::Request beside(http::Request request) {
    request.connection = http::Connection::beside;
    return request;
}

}  // namespace

http::Request delta_index_request(const Installer& installer, std::string_view platform, std::string_view from) {
    auto request = installer.manifest_request(installer.url(store::delta_index_path(platform, from)));
    request.limit = index_limit;
    // Unlike a manifest, nobody waits on it before Play, and it grows with
    // what changed: only the stall rule and the chunks' rate floor apply.
    request.deadline = {};
    request.rate_floor = {.min_rate = installer.options().chunk_min_rate,
                          .window = installer.options().chunk_rate_window};
    return request;
}

IndexPrefetch::IndexPrefetch(const Installer& installer, std::string platform, std::string from)
    : platform_(std::move(platform)), from_(std::move(from)),
      pending_(installer.agent().start(beside(delta_index_request(installer, platform_, from_)))) {}

std::optional<http::Outcome> IndexPrefetch::take(std::string_view platform, std::string_view from) {
    if (platform != platform_ || from != from_) {
        drop();
        return std::nullopt;
    }
    return pending_.wait();
}

}  // namespace kivpatch::install::detail
