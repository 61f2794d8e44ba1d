/*
 * Agent is the public front for HTTP. Its constructor runs libcurl's global set-up once per
 * process, makes a shared rate budget when a cap is set, and starts the network loop that runs
 * every transfer. start submits a request with a callback that fulfils a shared promise, and
 * returns a Pending that either waits on the future or cancels by id. get is start followed by
 * wait, and fetch hands the caller's own callback to the loop instead. with_query appends
 * percent-escaped query pairs to a URL.
 */
#include "kivpatch/http.hpp"

#include <curl/curl.h>

#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "http/multi.hpp"
#include "http/rate_limit.hpp"

namespace kivpatch::http {
namespace {

// libcurl's global set-up is not safe to race; every Agent shares one.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Each byte outside the unreserved set becomes '%' and two uppercase hex digits: a space (0x20)
// becomes "%20".
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
}

}  // namespace

struct Agent::Impl {
    AgentOptions options;
    // Shared by every transfer: one budget for the whole agent.
    std::unique_ptr<detail::RateLimit> limit;
    // Last: its thread uses the two above until it ends.
    std::unique_ptr<detail::Loop> loop;
};

Agent::Agent(AgentOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->options = std::move(options);
    // With max_rate 0, limit stays null and the loop is given a null budget, so no transfer is
    // metered.
    if (impl_->options.max_rate > 0) impl_->limit = std::make_unique<detail::RateLimit>(impl_->options.max_rate);
    impl_->loop = std::make_unique<detail::Loop>(impl_->options, impl_->limit.get());
}

Agent::~Agent() = default;

Outcome Agent::get(const Request& request) const { return start(request).wait(); }

Pending Agent::start(Request request) const {
    // Held by the callback too: the network thread may still be leaving
    // set_value when the waiter has its answer and returns, or the Pending
    // may be gone altogether.
    auto answer = std::make_shared<std::promise<Outcome>>();
    auto arrived = answer->get_future();
    auto started =
        impl_->loop->submit(std::move(request), [answer](Outcome outcome) { answer->set_value(std::move(outcome)); });
    // If submit fails, the returned Pending has no id and an already-ready not_started outcome, so
    // cancelling it or destroying it does nothing.
    if (!started) {
        std::promise<Outcome> failed;
        failed.set_value(detail::not_started());
        return Pending(*this, std::nullopt, failed.get_future());
    }
    return Pending(*this, *started, std::move(arrived));
}

Pending::Pending(const Agent& agent, std::optional<std::uint64_t> id, std::future<Outcome> outcome)
    : agent_(&agent), id_(id), outcome_(std::move(outcome)) {}

// The moved-from Pending loses its id, so its destructor cannot cancel the transfer this one now
// owns.
Pending::Pending(Pending&& other) noexcept
    : agent_(other.agent_), id_(std::exchange(other.id_, std::nullopt)), outcome_(std::move(other.outcome_)) {}

Pending::~Pending() { cancel(); }

Outcome Pending::wait() {
    // The id is cleared first, so a Pending that has been waited on never cancels on destruction.
    id_.reset();
    return outcome_.get();
}

void Pending::cancel() {
    if (id_) agent_->cancel(*id_);
    id_.reset();
}

Result<Agent::FetchId> Agent::fetch(Request request, Done done) const {
    return impl_->loop->submit(std::move(request), std::move(done));
}

void Agent::cancel(FetchId id) const { impl_->loop->cancel(id); }

Error status_error(long status) { return Error::msg(fmt::format("the server answered with status {}", status)); }

std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out(url);
    // If the URL already has a query, pairs are joined with '&': "a?x=1" with {k, "v w"} gives
    // "a?x=1&k=v%20w".
    char separator = url.find('?') == std::string_view::npos ? '?' : '&';
    for (const auto& [key, value] : query) {
        out += separator;
        separator = '&';
        append_escaped(out, key);
        out += '=';
        append_escaped(out, value);
    }
    return out;
}

}  // namespace kivpatch::http
