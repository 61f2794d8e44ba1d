#pragma once

// A GET started on the agent now and waited for later, or never: what
// lets a few small documents travel side by side instead of one round
// trip after another.

#include <future>
#include <optional>

#include "kivpatch/http.hpp"

namespace kivpatch::install::detail {

class PendingGet {
public:
    // Starts `request` on `agent`, which must outlive this. A request
    // that cannot start is kept as its failure, "cannot start an HTTP
    // request", for `wait` to give. Cannot fail.
    PendingGet(const http::Agent& agent, http::Request request);
    // Cancels the request if it is still under way, without waiting: the
    // outcome lands in a slot the callback shares, never in freed memory.
    ~PendingGet();
    PendingGet(const PendingGet&) = delete;
    PendingGet& operator=(const PendingGet&) = delete;

    // The outcome, as Agent::get gives it; waits for it the first time.
    // Once only.
    http::Outcome wait();

    // Ends the request if it is still under way; `wait` then gives "the
    // transfer was cancelled" unless the answer had arrived. Cannot fail.
    void cancel();

private:
    const http::Agent& agent_;
    std::optional<http::Agent::FetchId> id_;
    std::future<http::Outcome> outcome_;
    std::optional<http::Outcome> not_started_;
};

}  // namespace kivpatch::install::detail
