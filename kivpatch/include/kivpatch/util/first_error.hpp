#pragma once

// The first failure among workers running side by side: later failures are
// dropped, and every worker can ask cheaply whether to stop.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "kivpatch/error.hpp"

namespace kivpatch::util {

class FirstError {
public:
    // Keeps `error` when it is the first; safe from any thread.
    void set(Error error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::move(error);
        failed_.store(true, std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // The kept error, once the workers have ended.
    std::optional<Error> take() {
        std::lock_guard lock(mutex_);
        return std::move(error_);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::optional<Error> error_;
};

}  // namespace kivpatch::util
