#include "kivpatch/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/rate_limit.hpp"

namespace kivpatch::http {
namespace {

// libcurl's global set-up is not safe to race; every Agent shares one.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    std::string body;
    const BodySink* sink = nullptr;
    std::size_t limit = body_limit;
    std::size_t spare = 0;
    std::size_t received = 0;
    bool over_limit = false;
    bool stopped = false;
    // The final response head has arrived: a failure from here on is one
    // of reading the body.
    bool head_done = false;
    // Set when the request has a head limit: past it, a transfer still
    // waiting for its head is ended.
    std::optional<std::chrono::steady_clock::time_point> head_deadline;
    bool head_late = false;
    std::chrono::steady_clock::time_point start;
    Request::Deadline deadline;
    Request::RateFloor floor;
    // Where the rate floor's current stretch began, and the bytes by then.
    std::chrono::steady_clock::time_point stretch_start;
    curl_off_t stretch_bytes = 0;
    // Why the transfer was ended for being too slow.
    std::optional<std::string> too_slow;
    CURL* easy = nullptr;
    // The agent's budget, when it has a cap, and the bytes of this
    // transfer booked against it so far (as they travel, coded or not).
    detail::RateLimit* budget = nullptr;
    curl_off_t metered = 0;
};

// Books what arrived since the last call against the agent's budget and
// holds this transfer (and so, through TCP, its sender) while it is spent.
void meter(Transfer& t, bool hold) {
    curl_off_t arrived = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &arrived) != CURLE_OK || arrived <= t.metered) return;
    auto wait = t.budget->take(static_cast<std::uint64_t>(arrived - t.metered));
    t.metered = arrived;
    if (hold && wait.count() > 0) std::this_thread::sleep_for(wait);
}

std::string seconds_text(std::chrono::steady_clock::duration span) {
    return fmt::format("{:g}", std::round(std::chrono::duration<double>(span).count() * 10) / 10);
}

std::string below_rate(curl_off_t bytes, std::chrono::steady_clock::duration span, std::uint64_t rate) {
    return fmt::format("only {} bytes arrived in {} s, below {} bytes per second", bytes, seconds_text(span), rate);
}

// Bytes a transfer at `rate` moves in `span`.
std::uint64_t bytes_at(std::uint64_t rate, std::chrono::steady_clock::duration span) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return ms <= 0 ? 0 : rate * static_cast<std::uint64_t>(ms) / 1000;
}

// Why the body is past its deadline, if it is.
std::optional<std::string> past_deadline(const Transfer& t, std::chrono::steady_clock::time_point now,
                                         curl_off_t announced, curl_off_t arrived) {
    const auto elapsed = now - t.start;
    const auto& d = t.deadline;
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
// stretch when the current one passed.
std::optional<std::string> under_floor(Transfer& t, std::chrono::steady_clock::time_point now, curl_off_t arrived) {
    const auto span = now - t.stretch_start;
    if (span < t.floor.window) return std::nullopt;
    const auto moved = arrived - t.stretch_bytes;
    if (static_cast<std::uint64_t>(moved) < bytes_at(t.floor.min_rate, span)) return below_rate(moved, span, t.floor.min_rate);
    t.stretch_start = now;
    t.stretch_bytes = arrived;
    return std::nullopt;
}

// libcurl calls this about once a second even while nothing moves, from
// name resolution on, and whenever body bytes arrive, so a silent or slow
// server is noticed within a second of a limit. The counts are of bytes
// as they travel, before any content coding is undone.
int on_progress(void* user, curl_off_t announced, curl_off_t arrived, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (!t->head_done && t->head_deadline && now >= *t->head_deadline) {
        t->head_late = true;
        return 1;
    }
    if (t->head_done && t->deadline.allowance.count() > 0) t->too_slow = past_deadline(*t, now, announced, arrived);
    if (!t->too_slow && t->floor.window.count() > 0) t->too_slow = under_floor(*t, now, arrived);
    return t->too_slow ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->head_done = true;
    if (n > t->limit - t->received) {
        t->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->received += n;
    if (t->budget != nullptr) meter(*t, true);
    if (t->sink != nullptr) {
        if (!(*t->sink)(std::string_view(data, n))) {
            t->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        // Grown to the announced length at once, not doubled towards it:
        // a doubling holds the old and the new buffer together.
        curl_off_t announced = -1;
        if (t->received == n && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) <= t->limit) {
            t->body.reserve(static_cast<std::size_t>(announced) + t->spare);
        }
        t->body.append(data, n);
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim and redirect heads are followed by another head.
        bool followed = status < 200 || (status >= 300 && status < 400);
        if (!followed) t->head_done = true;
    }
    return n;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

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

// Handles not in use, each with the connection it keeps alive. A request
// takes one for its duration (a Session for its lifetime) and puts it back,
// so connections are reused across requests and threads while no two
// threads ever touch one handle, its connection or its TLS state at once.
struct Agent::Impl {
    AgentOptions options;
    // Shared by every handle: one budget for the whole agent.
    std::unique_ptr<detail::RateLimit> limit;
    mutable std::mutex idle_mutex;
    mutable std::vector<CURL*> idle;

    // More idle handles than this are closed: one per transfer worker and a
    // few for whatever else runs beside them.
    static constexpr std::size_t idle_limit = 8;

    CURL* take() const;
    void give_back(CURL* easy) const;
    ~Impl() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
    }
};

namespace {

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

// What stays the same for every request on a handle; set once when the
// handle is made.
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

Failure start_failure() { return Failure{Failure::Stage::request, Error::msg("cannot start an HTTP request")}; }

// One request on a handle held by the caller alone.
std::expected<Response, Failure> perform(CURL* e, detail::RateLimit* limit, const Request& request,
                                         const BodySink* sink) {
    if (e == nullptr) return std::unexpected(start_failure());
    std::string url = with_query(request.url, request.query);
    Transfer transfer;
    transfer.sink = sink;
    transfer.limit = request.limit;
    transfer.spare = request.spare;
    transfer.easy = e;
    transfer.start = std::chrono::steady_clock::now();
    transfer.stretch_start = transfer.start;
    transfer.budget = limit;
    transfer.deadline = request.deadline;
    transfer.floor = request.rate_floor;
    if (limit != nullptr) {
        transfer.deadline.min_rate = capped_floor(transfer.deadline.min_rate, limit->rate());
        transfer.floor.min_rate = capped_floor(transfer.floor.min_rate, limit->rate());
    }
    if (request.head_limit.count() > 0) transfer.head_deadline = transfer.start + request.head_limit;
    const bool watched = transfer.head_deadline || request.deadline.allowance.count() > 0 ||
                         request.rate_floor.window.count() > 0;
    char error_text[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& h : request.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (grown == nullptr) return std::unexpected(start_failure());
        (void)headers.release();
        headers.reset(grown);
    }

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // TLS alone vouches for what we fetch: what starts on https stays there.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(url) ? "https" : "https,http");
    curl_easy_setopt(e, CURLOPT_FAILONERROR, request.fail_on_error_status ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // "" asks for every coding this libcurl was built to decode.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, request.coding == Coding::any ? "" : nullptr);
    if (watched) {
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode code = curl_easy_perform(e);
    // The last bytes count too; the next transfer waits for them.
    if (limit != nullptr) meter(transfer, false);
    // Nothing of this request may outlive it on the handle.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) return Response{status, std::move(transfer.body)};

    if (transfer.over_limit) {
        return std::unexpected(Failure{Failure::Stage::body,
                                       Error::msg(fmt::format("the response body is longer than {} bytes", request.limit))});
    }
    if (transfer.head_late) {
        auto seconds = std::chrono::duration<double>(request.head_limit).count();
        return std::unexpected(Failure{Failure::Stage::request,
                                       Error::msg(fmt::format("no response from the server within {:g} s", seconds))});
    }
    if (transfer.too_slow) {
        return std::unexpected(Failure{transfer.head_done ? Failure::Stage::body : Failure::Stage::request,
                                       Error::msg(std::move(*transfer.too_slow))});
    }
    if (transfer.stopped) {
        return std::unexpected(Failure{Failure::Stage::body, Error::msg("the transfer was stopped by its receiver")});
    }
    // The server's own error status, in one wording; a proxy's is told by
    // failure_text.
    long connect_status = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (code == CURLE_HTTP_RETURNED_ERROR && status > 0 && connect_status < 300)
        return std::unexpected(Failure{Failure::Stage::request, status_error(status)});
    std::string text = failure_text(e, code, url,
                                    error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    bool at_head = code == CURLE_HTTP_RETURNED_ERROR || !transfer.head_done;
    return std::unexpected(Failure{at_head ? Failure::Stage::request : Failure::Stage::body, Error::msg(text)});
}

}  // namespace

CURL* Agent::Impl::take() const {
    {
        std::lock_guard lock(idle_mutex);
        if (!idle.empty()) {
            CURL* easy = idle.back();
            idle.pop_back();
            return easy;
        }
    }
    return new_handle(options);
}

void Agent::Impl::give_back(CURL* easy) const {
    if (easy == nullptr) return;
    {
        std::lock_guard lock(idle_mutex);
        if (idle.size() < idle_limit) {
            idle.push_back(easy);
            return;
        }
    }
    curl_easy_cleanup(easy);
}

Agent::Agent(AgentOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->options = std::move(options);
    if (impl_->options.max_rate > 0) impl_->limit = std::make_unique<detail::RateLimit>(impl_->options.max_rate);
}

Agent::~Agent() = default;

std::expected<Response, Failure> Agent::get(const Request& request) const {
    Session session(*this);
    return session.get(request);
}

Session::Session(const Agent& agent) : agent_(agent.impl_.get()), easy_(agent_->take()) {}

Session::~Session() {
    if (agent_ != nullptr) agent_->give_back(static_cast<CURL*>(easy_));
}

Session::Session(Session&& other) noexcept
    : agent_(std::exchange(other.agent_, nullptr)), easy_(std::exchange(other.easy_, nullptr)) {}

std::expected<Response, Failure> Session::get(const Request& request) {
    return perform(static_cast<CURL*>(easy_), agent_->limit.get(), request, nullptr);
}

std::expected<long, Failure> Session::get(const Request& request, const BodySink& sink) {
    auto response = perform(static_cast<CURL*>(easy_), agent_->limit.get(), request, &sink);
    if (!response) return std::unexpected(std::move(response.error()));
    return response->status;
}

Error status_error(long status) { return Error::msg(fmt::format("the server answered with status {}", status)); }

std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out(url);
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
