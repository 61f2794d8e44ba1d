/*
 * Runs HTTP GET requests through libcurl for an Agent and collects each response body in memory,
 * up to a per-request byte limit. The Agent constructor initialises libcurl once per process. It
 * also creates a share handle that caches connections, DNS answers and TLS sessions, guarded by
 * one mutex per lock kind. Each get builds its own easy handle attached to that share. The body
 * and header callbacks fill a Transfer record, which get reads after curl_easy_perform to tell a
 * request-stage failure from a body-stage one. with_query appends percent-escaped query pairs to a
 * URL.
 */
#include "kivpatch/http.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kivpatch::http {
namespace {

// libcurl's global set-up is not safe to race; every Agent shares one.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Deleters for unique_ptr, so every early return from get frees the easy handle and the header
// list.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Per-request state, given to both callbacks as their user pointer; it lives on get's stack and
// must outlive curl_easy_perform.
struct Transfer {
    std::string body;
    std::size_t limit = body_limit;
    bool over_limit = false;
    // The final response head has arrived: a failure from here on is one
    // of reading the body.
    bool head_done = false;
    // The header callback needs the handle to read the status of the head it has just finished.
    CURL* easy = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Any body byte means a final head was received.
    t->head_done = true;
    // Compares against the room left rather than adding, and body.size() never exceeds limit, so
    // the subtraction cannot wrap. Example: limit 10, 8 bytes held, 3 arriving: 3 > 2, so the
    // transfer aborts.
    if (n > t->limit - t->body.size()) {
        t->over_limit = true;
        // The flag lets get report the size limit instead of libcurl's generic write error.
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // libcurl passes each header line separately, including the blank line that ends each head; by
    // then the head's status is known.
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim and redirect heads are followed by another head.
        bool followed = status < 200 || (status >= 300 && status < 400);
        if (!followed) t->head_done = true;
    }
    return n;
}

// RFC 3986 unreserved characters, copied unescaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Every other byte becomes %XX in uppercase hex, including bytes of 0x80 and above. Example: a
// space becomes "%20" and "/" becomes "%2F".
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

// One share handle holds the connection cache, DNS cache and TLS sessions
// for every request of the Agent, so the workers of a transfer reuse each
// other's connections; each request runs on an easy handle of its own.
struct Agent::Impl {
    AgentOptions options;
    CURLSH* share = nullptr;
    // Indexed by the curl_lock_data value that libcurl passes. The lock callback ignores the
    // access kind, so shared access is exclusive too.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

Agent::Agent(AgentOptions options) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->options = std::move(options);
    impl_->share = curl_share_init();
    // If the share handle cannot be made, share stays null and get runs each request unshared
    // instead of failing.
    if (impl_->share != nullptr) {
        curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        // The Impl pointer stays valid for the Agent's life because Impl sits on the heap behind
        // impl_.
        curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

Agent::~Agent() {
    // Every easy handle from get is cleaned up before get returns, so none is still attached when
    // the share is cleaned up here.
    if (impl_ && impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

const AgentOptions& Agent::options() const { return impl_->options; }

// A fresh easy handle per call means concurrent gets on one Agent meet only in the share handle's
// locks.
std::expected<Response, Failure> Agent::get(const Request& request) const {
    const auto& o = impl_->options;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(Failure{Failure::Stage::request, Error::msg("cannot start an HTTP request")});
    CURL* e = easy.get();
    std::string url = with_query(request.url, request.query);
    Transfer transfer;
    transfer.limit = request.limit;
    transfer.easy = e;
    // Zero-filled, so an empty first byte later means libcurl wrote no message.
    char error_text[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& h : request.headers) {
        // On failure curl_slist_append returns null and leaves the old list intact. On success the
        // old nodes become part of grown, so release comes first: resetting directly would free
        // nodes the new head still links to.
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (grown == nullptr) {
            return std::unexpected(Failure{Failure::Stage::request, Error::msg("cannot start an HTTP request")});
        }
        (void)headers.release();
        headers.reset(grown);
    }

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (impl_->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
    // Timeouts without signals, needed when several threads run requests.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The cache is shared by every thread: room for all of their
    // connections (libcurl's default keeps 5 and closes the rest).
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 32L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Only https and http are allowed, for the first URL and for each of up to 5 redirects.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    // When set, a status of 400 or more ends in CURLE_HTTP_RETURNED_ERROR; otherwise such a
    // response returns as a Response carrying its status.
    curl_easy_setopt(e, CURLOPT_FAILONERROR, request.fail_on_error_status ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    // A stalled server must end in an error; a slow but moving body of
    // any length may take as long as it needs, so there is no total limit.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
    // The transfer aborts when it stays below low_speed_limit bytes per second for low_speed_time
    // seconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_limit);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    if (!o.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    // The list is owned by headers until get returns, so it outlives curl_easy_perform.
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl_easy_perform(e);
    long status = 0;
    // Stays 0 when no response arrived.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK) return Response{status, std::move(transfer.body)};

    // Checked first because libcurl reports the overflow only as a write error.
    if (transfer.over_limit) {
        return std::unexpected(Failure{Failure::Stage::body,
                                       Error::msg(fmt::format("the response body is longer than {} bytes", request.limit))});
    }
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    // Example: a connection refused leaves head_done false, giving Stage::request; a drop after a
    // 200 head gives Stage::body. A 404 under fail_on_error_status has already set head_done,
    // hence the explicit code check.
    bool at_head = code == CURLE_HTTP_RETURNED_ERROR || !transfer.head_done;
    return std::unexpected(Failure{at_head ? Failure::Stage::request : Failure::Stage::body, Error::msg(text)});
}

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
