#include "http/multi.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kivpatch::http::detail {
namespace {

// How often limits are judged while nothing else wakes the loop: a silent
// server is noticed within this of its deadline.
constexpr auto check_every = std::chrono::milliseconds(100);

// Handles kept for the next requests; the connections live in the multi
// handle's cache, so these only save setting a handle up again.
constexpr std::size_t idle_limit = 16;

// Requests in flight on one HTTP/2 connection. Servers offer about a
// hundred (nginx 128); more would only queue behind each other there.
constexpr long streams_per_connection = 100;

}  // namespace

Loop::Loop(const AgentOptions& options, RateLimit* budget) : options_(options), budget_(budget) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, streams_per_connection);
    // Room for every connection to a server and its mirrors' too.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 4 * max_host_connections);
}

Loop::~Loop() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    if (thread_.joinable()) {
        curl_multi_wakeup(multi_);
        thread_.join();
    }
    // Handed over but never started: each is still told how it ended.
    for (auto& x : incoming_) x->done(cancelled());
    for (CURL* e : idle_) curl_easy_cleanup(e);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

Result<std::uint64_t> Loop::submit(Request request, Done done) {
    if (multi_ == nullptr) return fail_msg("cannot start an HTTP request");
    auto x = std::make_unique<Exchange>();
    x->request = std::move(request);
    x->done = std::move(done);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (quit_) return fail_msg("cannot start an HTTP request");
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return fail_msg("cannot start an HTTP request");
            }
        }
        id = next_id_++;
        x->id = id;
        incoming_.push_back(std::move(x));
    }
    curl_multi_wakeup(multi_);
    return id;
}

void Loop::cancel(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
}

bool Loop::take_handed() {
    std::vector<std::unique_ptr<Exchange>> incoming;
    std::vector<std::uint64_t> cancels;
    bool quit = false;
    {
        std::lock_guard lock(mutex_);
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        quit = quit_;
    }
    // A cancel may name a fetch handed over in the same turn: add first.
    for (auto& x : incoming) add(std::move(x));
    for (auto id : cancels) {
        auto it = running_.find(id);
        if (it != running_.end()) finish_early(it->second.get(), cancelled());
    }
    return !quit;
}

void Loop::add(std::unique_ptr<Exchange> x) {
    CURL* e = nullptr;
    if (!idle_.empty()) {
        e = idle_.back();
        idle_.pop_back();
    } else {
        e = new_handle(options_);
    }
    if (e == nullptr || !begin(*x, e, budget_) || curl_multi_add_handle(multi_, e) != CURLM_OK) {
        if (e != nullptr) {
            end(*x);
            curl_easy_cleanup(e);
        }
        x->done(not_started());
        return;
    }
    running_.emplace(x->id, std::move(x));
}

// Takes the transfer off the multi handle and tells its owner, with no
// lock held: the owner may hand over new requests at once.
void Loop::finish(Exchange* x, CURLcode code) {
    auto result = outcome(*x, code);
    finish_early(x, std::move(result));
}

void Loop::finish_early(Exchange* x, Outcome result) {
    auto node = running_.extract(x->id);
    curl_multi_remove_handle(multi_, x->easy);
    end(*x);
    if (idle_.size() < idle_limit) {
        idle_.push_back(x->easy);
    } else {
        curl_easy_cleanup(x->easy);
    }
    x->easy = nullptr;
    auto done = std::move(x->done);
    node.mapped().reset();
    done(std::move(result));
}

// Resumes what the budget held once its wait is over, and ends what broke
// its head limit, deadline or rate floor.
void Loop::resume_and_check() {
    const auto now = Clock::now();
    const bool check = now >= next_check_;
    if (check) next_check_ = now + check_every;
    std::vector<Exchange*> late;
    for (auto& [id, x] : running_) {
        if (x->held_until && *x->held_until <= now) {
            x->held_until.reset();
            // Hands the refused bytes over again at once, from inside.
            curl_easy_pause(x->easy, CURLPAUSE_CONT);
        }
        if (check && overdue(*x, now, running_.size())) late.push_back(x.get());
    }
    for (Exchange* x : late) finish(x, CURLE_ABORTED_BY_CALLBACK);
}

long Loop::poll_timeout() const {
    // Idle, only a new request wakes it (curl_multi_wakeup) or curl's own
    // timers (closing kept-alive connections) do.
    if (running_.empty()) return 60000;
    auto until = next_check_;
    for (const auto& [id, x] : running_)
        if (x->held_until) until = std::min(until, *x->held_until);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return std::clamp<long>(static_cast<long>(wait), 0, 1000);
}

void Loop::run() {
    while (take_handed()) {
        resume_and_check();
        int active = 0;
        curl_multi_perform(multi_, &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            char* owner = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
            if (owner != nullptr) finish(reinterpret_cast<Exchange*>(owner), message->data.result);
        }
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(poll_timeout()), nullptr);
    }
    std::vector<Exchange*> left;
    for (auto& [id, x] : running_) left.push_back(x.get());
    for (Exchange* x : left) finish_early(x, cancelled());
}

}  // namespace kivpatch::http::detail
