#include "install/fetcher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "install/delta.hpp"

namespace kivpatch::install::detail {
namespace {

// Bytes of bodies in flight or waiting for a worker; a chunk larger than
// this still travels, alone. Small chunks are bound by their count; large
// ones by this, which covers a long fast link's bandwidth-delay product
// yet keeps a slow link from being split among too many bodies.
constexpr std::uint64_t buffer_limit = 16u << 20;

// With a cap, each transfer in flight gets its share of it, and every one
// must keep above the chunk floor: no more in flight than the cap carries
// at twice the floor each (and never fewer than the workers).
std::size_t in_flight_for(const InstallerOptions& o) {
    const std::uint64_t cap = o.agent.max_rate;
    if (cap == 0 || o.chunk_min_rate == 0) return chunks_in_flight;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(cap / (2 * o.chunk_min_rate), transfer_workers, chunks_in_flight));
}

// With a cap, a server may send what is in flight ahead of the budget
// (an HTTP/2 stream paused here still has its window there), so in flight
// is held to a quarter second of the cap: no second at the server carries
// much more than the cap. Without one, `buffer_limit`.
std::uint64_t bytes_for(const InstallerOptions& o) {
    const std::uint64_t cap = o.agent.max_rate;
    if (cap == 0) return buffer_limit;
    return std::min<std::uint64_t>(cap / 4, buffer_limit);
}

}  // namespace

Fetcher::Fetcher(const Installer& installer, const Staging& work, unsigned wanting, std::atomic<bool>& gave_up)
    : installer_(installer),
      work_(work),
      servers_(static_cast<unsigned>(installer.bases().size())),
      max_in_flight_(in_flight_for(installer.options())),
      max_buffered_(bytes_for(installer.options())),
      gave_up_(gave_up),
      wanting_(wanting) {}

Fetcher::~Fetcher() {
    stop();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return issuing_ == 0; });
}

void Fetcher::want(std::span<const std::size_t> jobs, Source source) {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    for (auto job : jobs) {
        queue_.push_back({.job = job, .delta = source == Source::delta});
        attempts_[job] = {};
        ++unresolved_;
    }
    pump(lock);
}

void Fetcher::done_wanting() {
    std::lock_guard lock(mutex_);
    --wanting_;
    changed_.notify_all();
}

std::optional<Arrival> Fetcher::next() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) return std::nullopt;
        if (!ready_.empty()) return take_ready(lock);
        if (wanting_ == 0 && unresolved_ == 0) return std::nullopt;
        pump(lock);
        if (retries_.empty()) {
            changed_.wait(lock);
        } else {
            auto due = std::min_element(retries_.begin(), retries_.end(),
                                        [](const Retry& a, const Retry& b) { return a.due < b.due; })->due;
            changed_.wait_until(lock, due);
        }
    }
}

std::optional<Arrival> Fetcher::arrived_already() {
    std::unique_lock lock(mutex_);
    if (stopped_ || ready_.empty()) return std::nullopt;
    return take_ready(lock);
}

Arrival Fetcher::take_ready(std::unique_lock<std::mutex>& lock) {
    Arrival arrival = std::move(ready_.front());
    ready_.pop_front();
    // In a worker's hands now: room for the next request.
    buffered_ -= std::min<std::uint64_t>(buffered_, size_of({.job = arrival.job, .delta = arrival.delta}));
    pump(lock);
    return arrival;
}

void Fetcher::placed(const Arrival&) {
    std::lock_guard lock(mutex_);
    --unresolved_;
    changed_.notify_all();
}

void Fetcher::rejected(const Arrival& arrival, Error why) {
    std::unique_lock lock(mutex_);
    attempt_failed(arrival.job, std::move(why));
    pump(lock);
}

void Fetcher::delta_missed(const Arrival& arrival) {
    std::unique_lock lock(mutex_);
    // Ahead of the chunks not asked for yet: a worker is waiting on it.
    queue_.push_front({.job = arrival.job, .delta = false});
    pump(lock);
}

void Fetcher::stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

void Fetcher::stop_locked() {
    if (!stopped_) {
        stopped_ = true;
        queue_.clear();
        retries_.clear();
        ready_.clear();
        for (const auto& [job, id] : in_flight_) installer_.agent().cancel(id);
    }
    changed_.notify_all();
}

std::optional<Error> Fetcher::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::uint64_t Fetcher::size_of(const Issue& what) const {
    const Job& job = work_.jobs[what.job];
    if (what.delta) {
        if (const DeltaEntry* entry = work_.deltas->offer(job)) return entry->size;
    }
    return job.packed;
}

bool Fetcher::room_for(std::uint64_t bytes) const {
    if (in_flight_.size() >= max_in_flight_) return false;
    return (in_flight_.empty() && ready_.empty()) || buffered_ + bytes <= max_buffered_;
}

// Issues what is due, retries first, as long as there is room.
void Fetcher::pump(std::unique_lock<std::mutex>&) {
    if (stopped_) return;
    const auto now = Clock::now();
    for (auto it = retries_.begin(); it != retries_.end();) {
        if (it->due <= now && room_for(size_of({.job = it->job, .delta = false}))) {
            const std::size_t job = it->job;
            it = retries_.erase(it);
            issue({.job = job, .delta = false});
        } else {
            ++it;
        }
    }
    while (!queue_.empty() && room_for(size_of(queue_.front()))) {
        Issue what = queue_.front();
        queue_.pop_front();
        issue(what);
    }
}

void Fetcher::issue(const Issue& what) {
    const Job& job = work_.jobs[what.job];
    Attempts& tries = attempts_[what.job];
    std::optional<http::Request> request;
    if (what.delta) request = delta_request(*work_.deltas, job);
    const bool delta = request.has_value();
    if (!delta) {
        // The first attempt goes where requests go now: a server that
        // failed meanwhile is passed over.
        if (tries.made == 0) tries.mirror = installer_.preferred_mirror();
        request.emplace();
        request->url = installer_.chunk_url(job.digest, tries.mirror);
        // No object is longer than the manifest says: nothing past that is
        // held, and the digest check decides the rest.
        request->limit = job.packed;
        tries.url = request->url;
    }
    // A trickle just above the stall rule would hold a request for hours;
    // dropped, the next attempt may well reach a healthier server.
    request->rate_floor = {.min_rate = installer_.options().chunk_min_rate,
                           .window = installer_.options().chunk_rate_window};
    const std::uint64_t reserved = size_of({.job = what.job, .delta = delta});
    const std::size_t index = what.job;
    auto id = installer_.agent().fetch(std::move(*request), [this, index, delta, reserved](http::Outcome outcome) {
        arrived(index, delta, reserved, std::move(outcome));
    });
    if (!id) {
        // Nothing started, so nothing will call back.
        if (delta) {
            queue_.push_front({.job = index, .delta = false});
        } else {
            attempt_failed(index, std::move(id.error()));
        }
        return;
    }
    buffered_ += reserved;
    ++issuing_;
    in_flight_[index] = *id;
}

// On the network thread: files the body for a worker, or the failure.
void Fetcher::arrived(std::size_t job, bool delta, std::uint64_t reserved, http::Outcome outcome) {
    std::unique_lock lock(mutex_);
    --issuing_;
    in_flight_.erase(job);
    const bool moved = moved_.erase(job) > 0;
    if (stopped_) {
        changed_.notify_all();
        return;
    }
    if (outcome) {
        ready_.push_back({.job = job, .delta = delta, .body = std::move(outcome->body)});
    } else {
        buffered_ -= std::min(buffered_, reserved);
        if (delta || moved) {
            // A moved job goes where requests go now, the server it was
            // moved off no longer first.
            if (moved) attempts_[job].mirror = installer_.preferred_mirror();
            queue_.push_front({.job = job, .delta = false});
        } else if (outcome.error().lost && servers_ > 1) {
            const std::size_t gone = attempts_[job].mirror;
            attempt_failed(job, std::move(outcome.error().error));
            move_off(gone, job);
        } else if (outcome.error().over_limit) {
            attempt_failed(job, Error::msg(fmt::format("chunk {} arrived damaged", work_.jobs[job].digest)));
        } else {
            attempt_failed(job, std::move(outcome.error().error));
        }
    }
    pump(lock);
    changed_.notify_all();
}

// A server that lost one connection has most likely lost them all: the
// chunk requests still waiting on it (for a connection it will never
// give, or for bodies it will not finish) are cancelled and asked of the
// next server at once, rather than each failing there in turn, a connect
// time-out apiece. What they had received is the cost: no more than was
// in flight.
void Fetcher::move_off(std::size_t mirror, std::size_t except) {
    if (stopped_) return;
    for (const auto& [job, id] : in_flight_) {
        if (job == except || attempts_[job].mirror != mirror || moved_.contains(job)) continue;
        moved_.insert(job);
        installer_.agent().cancel(id);
    }
}

// Moves the job on to the next server at once, and after a round of all
// of them waits the unit times 2, 4, 8… before asking again; gives up
// after `download_attempts` rounds.
void Fetcher::attempt_failed(std::size_t job, Error why) {
    Attempts& tries = attempts_[job];
    ++tries.made;
    if (tries.made >= download_attempts * servers_) {
        if (!failure_) failure_ = std::move(why).context(fmt::format("downloading {}", tries.url));
        gave_up_.store(true, std::memory_order_relaxed);
        stop_locked();
        return;
    }
    tries.mirror = installer_.mirror_failed(tries.mirror);
    auto due = Clock::now();
    if (tries.made % servers_ == 0) due += installer_.options().retry_unit * (1u << (tries.made / servers_));
    retries_.push_back({.job = job, .due = due});
    changed_.notify_all();
}

}  // namespace kivpatch::install::detail
