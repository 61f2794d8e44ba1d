#include "http/exchange.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace kivpatch::http::detail {
namespace {

std::string seconds_text(Clock::duration span) {
    return fmt::format("{:g}", std::round(std::chrono::duration<double>(span).count() * 10) / 10);
}

std::string below_rate(curl_off_t bytes, Clock::duration span, std::uint64_t rate) {
    return fmt::format("only {} bytes arrived in {} s, below {} bytes per second", bytes, seconds_text(span), rate);
}

// Bytes a transfer at `rate` moves in `span`.
std::uint64_t bytes_at(std::uint64_t rate, Clock::duration span) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return ms <= 0 ? 0 : rate * static_cast<std::uint64_t>(ms) / 1000;
}

// Why the body is past its deadline, if it is. `elapsed` leaves out the
// time our own budget held the transfer.
std::optional<std::string> past_deadline(const Exchange& x, Clock::duration elapsed, curl_off_t announced,
                                         curl_off_t arrived) {
    const auto& d = x.deadline;
    if (announced > 0) {
        // Whole milliseconds: a 64 MiB body times 1000 still fits.
        auto allowed = d.allowance + (d.min_rate == 0 ? std::chrono::milliseconds(0)
                                                      : std::chrono::milliseconds(static_cast<std::uint64_t>(announced) *
                                                                                  1000 / d.min_rate));
        if (elapsed < allowed) return std::nullopt;
        return fmt::format("only {} of {} bytes arrived within {} s", arrived, announced, seconds_text(allowed));
    }
    // No length announced: what has arrived must keep up with the rate
    // once the allowance is spent.
    if (elapsed < d.allowance) return std::nullopt;
    if (static_cast<std::uint64_t>(arrived) >= bytes_at(d.min_rate, elapsed - d.allowance)) return std::nullopt;
    return below_rate(arrived, elapsed, d.min_rate);
}

// Why the transfer fell under its rate floor, if it did; starts the next
// stretch when the current one passed. A stretch the budget held part of
// is judged on the rest.
std::optional<std::string> under_floor(Exchange& x, Clock::time_point now, curl_off_t arrived) {
    const auto span = now - x.stretch_start;
    if (span < x.floor.window) return std::nullopt;
    const auto moved = arrived - x.stretch_bytes;
    const auto held = x.held - x.stretch_held;
    const auto judged = span - std::min(span, held);
    const std::uint64_t share =
        x.sharers <= floor_sharers ? x.floor.min_rate
                                   : std::max<std::uint64_t>(1, x.floor.min_rate * floor_sharers / x.sharers);
    if (static_cast<std::uint64_t>(moved) < bytes_at(share, judged)) return below_rate(moved, span, share);
    x.stretch_start = now;
    x.stretch_bytes = arrived;
    x.stretch_held = x.held;
    x.sharers = 1;
    return std::nullopt;
}

// Books what arrived since the last call against the agent's budget; when
// it is spent, holds this transfer (and so, through TCP or HTTP/2 flow
// control, its sender) until the debt is paid.
void meter(Exchange& x) {
    curl_off_t arrived = 0;
    if (curl_easy_getinfo(x.easy, CURLINFO_SIZE_DOWNLOAD_T, &arrived) != CURLE_OK || arrived <= x.metered) return;
    auto wait = x.budget->take(static_cast<std::uint64_t>(arrived - x.metered));
    x.metered = arrived;
    if (wait.count() > 0) {
        x.held_until = Clock::now() + wait;
        x.held += wait;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    // Refused bytes stay with curl, which pauses the transfer and hands
    // them over again once the loop resumes it.
    if (x->held_until) return CURL_WRITEFUNC_PAUSE;
    x->head_done = true;
    if (n > x->request.limit - x->received) {
        x->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    x->received += n;
    if (x->budget != nullptr) meter(*x);
    // Grown to the announced length at once, not doubled towards it: a
    // doubling holds the old and the new buffer together.
    curl_off_t announced = -1;
    if (x->received == n && curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) <= x->request.limit) {
        x->body.reserve(static_cast<std::size_t>(announced) + x->request.spare);
    }
    x->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim and redirect heads are followed by another head.
        bool followed = status < 200 || (status >= 300 && status < 400);
        if (!followed) x->head_done = true;
    }
    return n;
}

// With a cap, each connection's receive buffer is kept to a sixteenth of
// it: the kernel would otherwise take in megabytes ahead of the budget on
// a fast link, and the sender would see bursts far above the cap.
int limit_receive_buffer(void* user, curl_socket_t socket, curlsocktype purpose) {
    const auto* o = static_cast<const AgentOptions*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || o->max_rate == 0) return CURL_SOCKOPT_OK;
    const int size = static_cast<int>(std::clamp<std::uint64_t>(o->max_rate / 16, 16u * 1024u, 4u * 1024u * 1024u));
    // Only a hint: a kernel that refuses it still gets the budget's pacing.
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
}

// The lowest rate a cap lets a floor ask of one transfer: several share it.
std::uint64_t capped_floor(std::uint64_t floor, std::uint64_t cap) {
    if (cap == 0 || floor == 0) return floor;
    return std::max<std::uint64_t>(1, std::min(floor, cap / 8));
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool no_proxy_for(std::string_view host) {
    auto list = env("no_proxy");
    if (!list) list = env("NO_PROXY");
    if (!list) return false;
    std::string_view rest = *list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        const std::string name = lower(host), wanted = lower(entry);
        if (name == wanted || (name.size() > wanted.size() && name.ends_with("." + wanted))) return true;
    }
    return false;
}

// The proxy libcurl takes from the environment for `url`, looked up as it
// does ("https_proxy" or "HTTPS_PROXY", "http_proxy" only in lower case,
// then "all_proxy", unless "no_proxy" names the host). Only to name the
// proxy in an error: libcurl itself decides where the request goes.
std::optional<std::string> proxy_for(const std::string& url) {
    CURLU* parts = curl_url();
    if (parts == nullptr) return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<std::string> proxy;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK && !no_proxy_for(host)) {
        const std::string name = lower(scheme);
        proxy = env((name + "_proxy").c_str());
        if (!proxy && name != "http") {
            std::string upper = name + "_PROXY";
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            proxy = env(upper.c_str());
        }
        if (!proxy) proxy = env("all_proxy");
        if (!proxy) proxy = env("ALL_PROXY");
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parts);
    return proxy;
}

// The client's text, saying so when the proxy is what failed: libcurl's
// own words name an address without telling that it is the proxy's.
std::string failure_text(CURL* e, CURLcode code, const std::string& url, std::string text) {
    long connect_code = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    const bool refused = connect_code >= 300;
    const bool unreachable = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
    if (!refused && !unreachable) return text;
    auto proxy = proxy_for(url);
    if (!proxy) return text;
    if (connect_code == 401 || connect_code == 403 || connect_code == 407)
        return fmt::format("the proxy {} refused the connection (it answered {})", *proxy, connect_code);
    if (refused) return fmt::format("the proxy {} could not reach the server (it answered {})", *proxy, connect_code);
    return fmt::format("cannot reach the proxy {}: {}", *proxy, text);
}

}  // namespace

CURL* new_handle(const AgentOptions& o) {
    CURL* e = curl_easy_init();
    if (e == nullptr) return nullptr;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    // A stalled server must end in an error; a slow but moving body of
    // any length may take as long as it needs, so there is no total limit.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(capped_floor(static_cast<std::uint64_t>(o.low_speed_limit), o.max_rate)));
    if (o.max_rate > 0) {
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &limit_receive_buffer);
        curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, const_cast<AgentOptions*>(&o));
    }
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    return e;
}

bool begin(Exchange& x, CURL* e, RateLimit* budget) {
    const Request& request = x.request;
    x.easy = e;
    x.url = with_query(request.url, request.query);
    x.start = Clock::now();
    x.stretch_start = x.start;
    x.budget = budget;
    x.deadline = request.deadline;
    x.floor = request.rate_floor;
    if (budget != nullptr) {
        x.deadline.min_rate = capped_floor(x.deadline.min_rate, budget->rate());
        x.floor.min_rate = capped_floor(x.floor.min_rate, budget->rate());
    }
    if (request.head_limit.count() > 0) x.head_deadline = x.start + request.head_limit;
    for (const auto& h : request.headers) {
        curl_slist* grown = curl_slist_append(x.headers.get(), h.c_str());
        if (grown == nullptr) return false;
        (void)x.headers.release();
        x.headers.reset(grown);
    }

    curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
    // TLS alone vouches for what we fetch: what starts on https stays there.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(x.url) ? "https" : "https,http");
    curl_easy_setopt(e, CURLOPT_FAILONERROR, request.fail_on_error_status ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, request.connection == Connection::share ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, request.connection == Connection::beside ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.error_text);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers.get());
    // "" asks for every coding this libcurl was built to decode.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, request.coding == Coding::any ? "" : nullptr);
    return true;
}

void end(Exchange& x) {
    CURL* e = x.easy;
    if (e == nullptr) return;
    // The last bytes count too; the next transfer waits for them.
    if (x.budget != nullptr) meter(x);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
}

bool overdue(Exchange& x, Clock::time_point now, std::size_t running) {
    x.sharers = std::max(x.sharers, running);
    if (!x.head_done && x.head_deadline && now >= *x.head_deadline) {
        x.head_late = true;
        return true;
    }
    curl_off_t announced = -1, arrived = 0;
    curl_easy_getinfo(x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    curl_easy_getinfo(x.easy, CURLINFO_SIZE_DOWNLOAD_T, &arrived);
    if (x.head_done && x.deadline.allowance.count() > 0) {
        const auto elapsed = now - x.start;
        x.too_slow = past_deadline(x, elapsed - std::min(elapsed, x.held), announced, arrived);
    }
    if (!x.too_slow && x.floor.window.count() > 0) x.too_slow = under_floor(x, now, arrived);
    return x.too_slow.has_value();
}

Outcome outcome(Exchange& x, CURLcode code) {
    CURL* e = x.easy;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) return Response{status, std::move(x.body)};

    if (x.over_limit) {
        return std::unexpected(Failure{Failure::Stage::body,
                                       Error::msg(fmt::format("the response body is longer than {} bytes", x.request.limit)),
                                       true});
    }
    if (x.head_late) {
        auto seconds = std::chrono::duration<double>(x.request.head_limit).count();
        return std::unexpected(Failure{Failure::Stage::request,
                                       Error::msg(fmt::format("no response from the server within {:g} s", seconds)),
                                       false, true});
    }
    if (x.too_slow) {
        return std::unexpected(
            Failure{x.head_done ? Failure::Stage::body : Failure::Stage::request, Error::msg(std::move(*x.too_slow))});
    }
    // The server's own error status, in one wording; a proxy's is told by
    // failure_text.
    long connect_status = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (code == CURLE_HTTP_RETURNED_ERROR && status > 0 && connect_status < 300)
        return std::unexpected(Failure{Failure::Stage::request, status_error(status)});
    std::string text = failure_text(e, code, x.url,
                                    x.error_text[0] != '\0' ? std::string(x.error_text) : std::string(curl_easy_strerror(code)));
    bool at_head = code == CURLE_HTTP_RETURNED_ERROR || !x.head_done;
    // A proxy's error status is an answer too, if not the server's.
    bool lost = code != CURLE_HTTP_RETURNED_ERROR && code != CURLE_ABORTED_BY_CALLBACK;
    return std::unexpected(
        Failure{at_head ? Failure::Stage::request : Failure::Stage::body, Error::msg(text), false, lost});
}

Outcome cancelled() {
    return std::unexpected(Failure{Failure::Stage::body, Error::msg("the transfer was cancelled")});
}

Outcome not_started() {
    return std::unexpected(Failure{Failure::Stage::request, Error::msg("cannot start an HTTP request")});
}

}  // namespace kivpatch::http::detail
