/*
 * Starts the fetch on the agent at construction, with a callback that fulfils a promise whose
 * future is kept here; a fetch that cannot start is stored as a request-stage failure instead.
 * `wait` returns that stored failure or blocks on the future. `cancel` and the destructor ask the
 * agent to cancel only while an id is held, and `wait` drops the id before blocking, so cancelling
 * after `wait` does nothing.
 */
#include "install/pending.hpp"

#include <memory>
#include <utility>

namespace kivpatch::install::detail {

PendingGet::PendingGet(const http::Agent& agent, http::Request request) : agent_(agent) {
    // Held by the callback too: it may run after this object is gone.
    auto answer = std::make_shared<std::promise<http::Outcome>>();
    outcome_ = answer->get_future();
    auto id = agent_.fetch(std::move(request), [answer](http::Outcome outcome) { answer->set_value(std::move(outcome)); });
    if (id) {
        id_ = *id;
    } else {
        not_started_ = std::unexpected(http::Failure{.stage = http::Failure::Stage::request,
                                                     .error = std::move(id.error()), .over_limit = false,
                                                     .lost = false});
    }
}

PendingGet::~PendingGet() { cancel(); }

http::Outcome PendingGet::wait() {
    if (not_started_) return std::move(*not_started_);
    id_.reset();
    return outcome_.get();
}

void PendingGet::cancel() {
    if (id_) agent_.cancel(*id_);
    id_.reset();
}

}  // namespace kivpatch::install::detail
