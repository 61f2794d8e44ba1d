#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::app {

// Text of a blocking job that ended abnormally.
struct JoinError {
    std::string text;
};

// Asynchronous tasks and a pool for blocking work. Tasks run on threads
// of their own; a task waits for its blocking jobs.
class Runtime {
public:
    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Waits for the tasks still running.
    ~Runtime();

    // Starts `task` in the background and returns at once. The task may
    // own move-only values (an invoke's responder).
    void spawn(std::move_only_function<void()> task);

    // Runs `job` on a blocking-work thread and waits for it. A job that
    // throws is reported as a JoinError carrying the exception's text.
    template <class F>
    auto run_blocking(F&& job) -> std::expected<std::invoke_result_t<F>, JoinError>;

private:
    void reap_finished();

    struct Task;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Task>> tasks_;
};

std::string describe_exception(std::exception_ptr error);

template <class F>
auto Runtime::run_blocking(F&& job) -> std::expected<std::invoke_result_t<F>, JoinError> {
    using T = std::invoke_result_t<F>;
    std::packaged_task<T()> packaged(std::forward<F>(job));
    auto result = packaged.get_future();
    try {
        std::thread worker(std::move(packaged));
        worker.join();
    } catch (...) {
        // No thread for the job: report it as ended abnormally.
        return std::unexpected(JoinError{describe_exception(std::current_exception())});
    }
    try {
        if constexpr (std::is_void_v<T>) {
            result.get();
            return {};
        } else {
            return result.get();
        }
    } catch (...) {
        return std::unexpected(JoinError{describe_exception(std::current_exception())});
    }
}

}  // namespace kiv::app
