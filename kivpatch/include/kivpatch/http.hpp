#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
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
};

struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> headers;  // "Name: value"
    // Statuses 400-599 are failures unless this is cleared.
    bool fail_on_error_status = true;
    std::size_t limit = body_limit;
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
};

// The HTTPS client: one per Installer, used from many threads at once.
// Connections are reused across requests and threads.
class Agent {
public:
    explicit Agent(AgentOptions options = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // GETs the URL with the query appended. Fails with the client's text.
    std::expected<Response, Failure> get(const Request& request) const;

    const AgentOptions& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// `url` with the query parameters appended ("?k=v&…"), values escaped.
std::string with_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace kivpatch::http
