#pragma once

// One request on one curl handle: the handle's settings, the callbacks
// that receive the head and the body, the request's limits and how its
// ending reads as a Response or a Failure. Everything here runs on the
// agent's network thread; nothing in it blocks.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/rate_limit.hpp"
#include "kivpatch/http.hpp"

namespace kivpatch::http::detail {

using Clock = std::chrono::steady_clock;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Exchange {
    std::uint64_t id = 0;
    Request request;
    Done done;
    std::string url;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* easy = nullptr;

    std::string body;
    std::size_t received = 0;
    bool over_limit = false;
    // The final response head has arrived: a failure from here on is one
    // of reading the body.
    bool head_done = false;
    bool head_late = false;
    std::optional<Clock::time_point> head_deadline;
    Clock::time_point start;
    Request::Deadline deadline;
    Request::RateFloor floor;
    // Where the rate floor's current stretch began, and the bytes and the
    // held time by then.
    Clock::time_point stretch_start;
    curl_off_t stretch_bytes = 0;
    // Why the transfer was ended for being too slow.
    std::optional<std::string> too_slow;

    // The agent's budget, when it has a cap, and the bytes of this
    // transfer booked against it so far (as they travel, coded or not).
    RateLimit* budget = nullptr;
    curl_off_t metered = 0;
    // Set while the budget holds this transfer: the body callback refuses
    // bytes (curl pauses the transfer) until the loop resumes it then.
    std::optional<Clock::time_point> held_until;
    // All the time the budget held it: the server is not judged on it.
    Clock::duration held{};
    Clock::duration stretch_held{};
    // The most transfers of the agent seen running at once in the stretch.
    std::size_t sharers = 1;
};

// A fresh handle with what stays the same for every request; nothing when
// curl cannot make one.
CURL* new_handle(const AgentOptions& options);

// Sets `easy` up for `x`'s request and binds the two. False when the
// request's headers cannot be built.
bool begin(Exchange& x, CURL* easy, RateLimit* budget);

// Clears what `x` left on its handle, so the handle can serve another.
void end(Exchange& x);

// Judges the request's head limit, deadline and rate floor at `now`, with
// `running` transfers of the agent under way; true when it must be ended
// (its outcome then tells why).
bool overdue(Exchange& x, Clock::time_point now, std::size_t running);

// What the request came to, once curl ended it with `code` (or the loop
// ended it early: CURLE_ABORTED_BY_CALLBACK with `overdue`'s reason).
Outcome outcome(Exchange& x, CURLcode code);

// The outcome of a request ended before its time by the agent's caller.
Outcome cancelled();

// The outcome of a request that could not be set up.
Outcome not_started();

}  // namespace kivpatch::http::detail
