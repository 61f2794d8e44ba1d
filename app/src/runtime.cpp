#include "runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace kiv::app {

struct Runtime::Task {
    std::thread thread;
    std::atomic<bool> finished{false};
};

Runtime::~Runtime() {
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        if (task->thread.joinable()) task->thread.join();
    }
}

void Runtime::reap_finished() {
    // Caller holds mutex_.
    std::erase_if(tasks_, [](const std::shared_ptr<Task>& task) {
        if (!task->finished.load(std::memory_order_acquire)) return false;
        if (task->thread.joinable()) task->thread.join();
        return true;
    });
}

void Runtime::spawn(std::move_only_function<void()> body) {
    auto task = std::make_shared<Task>();
    std::lock_guard lock(mutex_);
    reap_finished();
    try {
        task->thread = std::thread([task, body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                // A task answers its own invoke; an escaped exception has
                // nowhere else to go.
            }
            task->finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread to run it: the task is dropped unrun, and a responder
        // it owned answers with its own error as it goes.
        return;
    }
    tasks_.push_back(std::move(task));
}

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("the background job failed: ") + e.what();
    } catch (...) {
        return "the background job failed";
    }
}

}  // namespace kiv::app
