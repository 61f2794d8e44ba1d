#pragma once

// The network thread of an Agent: one libcurl multi handle drives every
// transfer of the agent at once, so requests in flight cost no thread
// and share the agent's connections.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/exchange.hpp"
#include "http/rate_limit.hpp"
#include "kivpatch/http.hpp"

namespace kivpatch::http::detail {

class Loop {
public:
    // Both must outlive the loop; `budget` may be null (no cap).
    Loop(const AgentOptions& options, RateLimit* budget);
    // Ends every transfer still under way (each Done hears "the transfer
    // was cancelled") and joins the thread.
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Queues `request` for the network thread, starting the thread the
    // first time. Safe from any thread, the network thread's callbacks
    // included. Fails, without calling `done`, when the thread cannot be
    // started.
    Result<std::uint64_t> submit(Request request, Done done);

    // Asks the network thread to end fetch `id`. Safe from any thread.
    void cancel(std::uint64_t id);

private:
    void run();
    // What other threads handed over since the last turn; false once the
    // loop is to end.
    bool take_handed();
    void add(std::unique_ptr<Exchange> x);
    void finish(Exchange* x, CURLcode code);
    void finish_early(Exchange* x, Outcome outcome);
    void resume_and_check();
    long poll_timeout() const;

    const AgentOptions& options_;
    RateLimit* budget_;
    CURLM* multi_ = nullptr;

    // Shared with other threads.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Exchange>> incoming_;
    std::vector<std::uint64_t> cancels_;
    std::uint64_t next_id_ = 1;
    bool quit_ = false;
    std::thread thread_;

    // The network thread's alone.
    std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> running_;
    std::vector<CURL*> idle_;
    Clock::time_point next_check_{};
};

}  // namespace kivpatch::http::detail
