#pragma once

// The chunk requests of one apply, issued ahead of the transfer workers:
// many in flight on the agent's network thread, while the workers decode,
// check and write the bodies that have arrived. Each chunk is requested
// once (again only after a failure), and what is in flight or waiting for
// a worker stays within a fixed count and a fixed number of bytes,
// whatever the size of the release.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/transfer.hpp"
#include "kivpatch/error.hpp"
#include "kivpatch/http.hpp"
#include "kivpatch/install.hpp"

namespace kivpatch::install::detail {

// A body that arrived for a job, for a worker to make the chunk from.
struct Arrival {
    std::size_t job = 0;
    // A delta object rather than the chunk's own.
    bool delta = false;
    std::string body;
};

class Fetcher {
public:
    // `wanting` is the number of workers that may still call `want`;
    // `gave_up` is set once a chunk's every attempt has failed.
    Fetcher(const Installer& installer, const Staging& work, unsigned wanting, std::atomic<bool>& gave_up);
    // Cancels what is still in flight and waits until each has ended.
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // Asks for the chunks of these jobs, in this order: by their delta
    // objects, or by their own. Cannot fail but for memory (std::bad_alloc).
    enum class Source { object, delta };
    void want(std::span<const std::size_t> jobs, Source source);
    // The calling worker will want nothing more.
    void done_wanting();

    // The next body to place, waiting for one; nothing once every wanted
    // chunk is placed and nobody may want more, or once the pass stopped.
    std::optional<Arrival> next();
    // A body that has arrived already, if any; never waits.
    std::optional<Arrival> arrived_already();
    // The arrival made its chunk.
    void placed(const Arrival& arrival);
    // The arrival's object did not make the chunk (`why`): the attempt
    // failed and the chunk is asked for again, from the next server.
    void rejected(const Arrival& arrival, Error why);
    // The arrival's delta did not make the chunk: its object is asked for.
    void delta_missed(const Arrival& arrival);

    // Ends the pass: nothing more is asked for, what is in flight is
    // cancelled and `next` answers nothing. Safe from any thread.
    void stop();

    // Why the pass failed: the first job whose every attempt failed,
    // "downloading {url}" over its last attempt's error.
    std::optional<Error> failure();

private:
    using Clock = std::chrono::steady_clock;
    struct Attempts {
        std::size_t mirror = 0;
        unsigned made = 0;
        std::string url;
    };
    struct Retry {
        std::size_t job = 0;
        Clock::time_point due;
    };
    struct Issue {
        std::size_t job = 0;
        bool delta = false;
    };

    void pump(std::unique_lock<std::mutex>& lock);
    Arrival take_ready(std::unique_lock<std::mutex>& lock);
    void stop_locked();
    bool room_for(std::uint64_t bytes) const;
    void issue(const Issue& what);
    void arrived(std::size_t job, bool delta, std::uint64_t reserved, http::Outcome outcome);
    void attempt_failed(std::size_t job, Error why);
    void move_off(std::size_t mirror, std::size_t except);
    std::uint64_t size_of(const Issue& what) const;

    const Installer& installer_;
    const Staging& work_;
    const unsigned servers_;
    const std::size_t max_in_flight_;
    const std::uint64_t max_buffered_;
    std::atomic<bool>& gave_up_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Issue> queue_;
    std::vector<Retry> retries_;
    std::deque<Arrival> ready_;
    std::unordered_map<std::size_t, Attempts> attempts_;
    // Per fetch in flight: its job, so a stop can cancel it.
    std::unordered_map<std::size_t, http::Agent::FetchId> in_flight_;
    // Jobs whose fetch was cancelled because their server was lost: they
    // are asked for again elsewhere, no attempt counted against them.
    std::unordered_set<std::size_t> moved_;
    std::size_t issuing_ = 0;  // fetches handed to the agent, not yet ended
    std::uint64_t buffered_ = 0;  // bytes reserved by fetches in flight and bodies ready
    std::size_t unresolved_ = 0;  // wanted jobs not placed yet
    unsigned wanting_;
    bool stopped_ = false;
    std::optional<Error> failure_;
};

}  // namespace kivpatch::install::detail
