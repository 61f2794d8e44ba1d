#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivpatch/error.hpp"

namespace kivpatch::http {

inline constexpr std::size_t body_limit = 64u * 1024u * 1024u;  // 64 MiB

struct AgentOptions {
    // An extra CA bundle to trust besides the system's (tests use their own CA).
    std::optional<std::filesystem::path> ca_file;
    // Sent only when not empty; the engine sends none of its own.
    std::string user_agent;
    std::chrono::seconds connect_timeout{30};
    // A transfer slower than this many bytes per second for `low_speed_time`
    // fails, so a stalled server ends in an error rather than a frozen bar.
    long low_speed_limit = 1024;
    std::chrono::seconds low_speed_time{30};
    // When not zero, every transfer of the agent together receives at most
    // this many bytes per second (a budget shared by all connections, not
    // one each). The stall rule and the requests' rate floors are then
    // judged against an eighth of the cap at most, so a low cap does not
    // make healthy transfers look stalled.
    std::uint64_t max_rate = 0;
};

// A transfer rate as curl's --limit-rate takes it: bytes per second,
// optionally followed by K, M or G (powers of 1024, either case); "0"
// means no cap. Fails with "'{text}' is not a transfer rate: …".
Result<std::uint64_t> parse_rate(std::string_view text);

// Which content codings a request accepts for its body.
enum class Coding {
    identity,  // no Accept-Encoding: the body arrives as stored
    any,       // every coding this libcurl decodes (gzip, brotli, zstd…),
               // handed on decoded; the body limit counts decoded bytes
};

// How a request finds its connection to a server.
enum class Connection {
    // Waits for a connection to the server still being made, to learn
    // whether it can carry this request as one more HTTP/2 stream, rather
    // than open another beside it.
    share,
    // Never waits on one being made: opens its own at once unless an
    // open one can carry it, and keeps it for the requests after it. For
    // the first request to a server, which others may be sent beside.
    lead,
    // As `lead`, but closes its connection after the answer, so that the
    // requests after it still share one HTTP/2 connection. For a small
    // document asked for at the same time as the lead's: over HTTP/1.1,
    // waiting to share would cost a whole handshake after the lead's.
    beside,
};

struct Request {
    std::string url;
    Connection connection = Connection::share;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> headers;  // "Name: value"
    // Statuses 400-599 are failures unless this is cleared.
    bool fail_on_error_status = true;
    std::size_t limit = body_limit;
    Coding coding = Coding::identity;
    // When not zero, the request fails (at the request stage) unless its
    // response head has arrived this long after it started, connecting
    // included. The body that follows keeps the agent's stall rule alone.
    std::chrono::milliseconds head_limit{0};
    // When its allowance is not zero, the whole body must have arrived
    // within the allowance plus its length at `min_rate`, counted from the
    // request's start: a large document may take longer than a small one,
    // but not forever. The length is the announced one (Content-Length, as
    // it travels); without one the deadline moves with what has arrived.
    // Judged once the response head is in; the head limit rules before.
    struct Deadline {
        std::chrono::milliseconds allowance{0};
        std::uint64_t min_rate = 0;  // bytes per second
    } deadline;
    // When its window is not zero, every window-long stretch from the
    // request's start must bring at least `min_rate` bytes per second on
    // average; a body that ends within a stretch is not judged on it. This
    // catches a server that trickles just fast enough for the stall rule.
    // The floor is for a link shared by `floor_sharers` transfers: while
    // more of the agent's run at once, each is asked its share of that
    // many floors, and time the agent's cap held it is not counted.
    struct RateFloor {
        std::uint64_t min_rate = 0;  // bytes per second
        std::chrono::milliseconds window{0};
    } rate_floor;
    // Room reserved past a body of announced length, for a reader that
    // pads what it is given: the body then reaches it without a copy.
    std::size_t spare = 0;
};

struct Response {
    long status = 0;
    std::string body;
};

// Why a request failed: before the response head arrived (connection,
// TLS, error status) or while its body was read (reset, over the limit).
struct Failure {
    enum class Stage { request, body };
    Stage stage = Stage::request;
    Error error;
    // The body ran past the request's limit.
    bool over_limit = false;
    // The connection failed or brought no answer (refused, reset, TLS,
    // no response head in time): the server itself may be gone, not just
    // this request's object.
    bool lost = false;
};

using Outcome = std::expected<Response, Failure>;

// Receives the outcome of a fetch on the agent's network thread, once. It
// must return quickly and never wait: every transfer of the agent waits
// on it. It may start or cancel other fetches.
using Done = std::function<void(Outcome outcome)>;

// How many transfers at once a rate floor is set for (see Request).
inline constexpr unsigned floor_sharers = 6;

// Connections an agent keeps to one server. Over HTTP/2 its requests
// share them as streams; over HTTP/1.1 they queue for one of them.
inline constexpr long max_host_connections = 8;

// The HTTPS client: one per Installer, used from many threads at once.
// All of its transfers run on one network thread of its own (started by
// the first request), so a request in flight costs no thread, and every
// request reuses the connections (and TLS sessions) the ones before it
// opened: as HTTP/2 streams where the server speaks it, otherwise on at
// most `max_host_connections` kept-alive connections per server.
// A request that starts on https:// never follows a redirect to http://.
class Agent;

// A request started on an agent now and waited for later, or never: what
// lets a few small documents travel side by side instead of one round
// trip after another. Dropping it cancels the request without waiting;
// the outcome then lands in a slot the callback shares, never in freed
// memory.
class Pending {
public:
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&&) = delete;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending();

    // The outcome, as Agent::get describes it; waits for it. Once only.
    Outcome wait();

    // Ends the request if it is still under way; `wait` then gives "the
    // transfer was cancelled" unless the answer had arrived. Cannot fail.
    void cancel();

private:
    friend class Agent;
    Pending(const Agent& agent, std::optional<std::uint64_t> id, std::future<Outcome> outcome);
    const Agent* agent_;
    std::optional<std::uint64_t> id_;  // while it may still be under way
    std::future<Outcome> outcome_;
};

class Agent {
public:
    explicit Agent(AgentOptions options = {});
    // Cancels whatever is still in flight (its Done is told so) and ends
    // the network thread.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // GETs the URL with the query appended and waits for the outcome.
    // Fails with the client's text, "no response from the server within
    // {n} s" when the request's head limit passed first, "{n} of {m}
    // bytes arrived within {s} s" when its deadline passed, "only {n}
    // bytes arrived in {s} s, below {r} bytes per second" when it fell
    // under its rate floor, or "cannot start an HTTP request".
    Outcome get(const Request& request) const;

    // Starts `request` and returns at once; the outcome is waited for
    // through the Pending. One that cannot start answers "cannot start an
    // HTTP request" there.
    Pending start(Request request) const;

    // Starts `request` and returns at once: `done` gets the outcome, as
    // `get` describes it, or "the transfer was cancelled". Fails, without
    // calling `done`, with "cannot start an HTTP request" when the network
    // thread cannot be started.
    using FetchId = std::uint64_t;
    Result<FetchId> fetch(Request request, Done done) const;

    // Ends a fetch that is still under way; its `done` is then called with
    // "the transfer was cancelled" (unless it had already ended). Cannot
    // fail; an unknown or finished fetch is ignored.
    void cancel(FetchId id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The one wording of an error status: "the server answered with status
// {status}". Cannot fail.
Error status_error(long status);

// `url` with the query parameters appended ("?k=v&…"), values escaped.
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace kivpatch::http
