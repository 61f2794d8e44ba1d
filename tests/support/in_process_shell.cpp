/*
 * Implements the recording shell. Every emit, exit and restart call and every answer to an invoke
 * is appended, under one mutex, to a single ordered log. A condition variable wakes wait_answers
 * whenever the log grows. Readers get a copy of the log, so events() and answers() filter a
 * snapshot rather than the live vector.
 */
#include "in_process_shell.hpp"

#include "dispatch.hpp"
#include "invoke.hpp"

namespace kiv::testing {

// The lock is released before notify_all so a woken waiter can take the mutex at once;
// wait_answers rechecks its count under the lock, so an append made between checks is not missed.
void InProcessShell::append(Record record) {
    {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(record));
    }
    changed_.notify_all();
}

// Delivery is reported as successful on every call, whether or not anyone reads the event.
bool InProcessShell::emit(std::string_view name, std::string payload_json) {
    append({Record::Kind::event, std::string(name), std::move(payload_json)});
    return true;
}

// Without a data directory given at construction the call fails with "unknown path".
kivpatch::Result<std::filesystem::path> InProcessShell::local_data_dir() {
    if (!data_dir_) return kivpatch::fail_msg("unknown path");
    return *data_dir_;
}

// The exit record carries the code, ok set to true, and an empty name and payload.
void InProcessShell::exit(int code) { append({Record::Kind::exit, "", "", true, code}); }

// The restart is logged before the failure check, so a restart that fail_restart makes fail still
// shows in the log.
kivpatch::Status InProcessShell::restart() {
    append({Record::Kind::restart, "", ""});
    std::lock_guard lock(mutex_);
    if (restart_failure_) return kivpatch::fail_msg(*restart_failure_);
    return {};
}

void InProcessShell::fail_restart(std::string text) {
    std::lock_guard lock(mutex_);
    restart_failure_ = std::move(text);
}

void InProcessShell::invoke(app::Backend& backend, std::string command, std::string args) {
    invoke(backend, std::move(command), std::move(args), app::default_settings());
}

void InProcessShell::invoke(app::Backend& backend, std::string command, std::string args,
                            const app::Settings& settings) {
    // shared_from_this requires the shell to be owned by a shared_ptr already; the responder holds
    // that pointer, so the shell lives as long as any answer still pending on another thread.
    auto self = shared_from_this();
    app::Invoke call{command, std::move(args), app::Responder([self, command](bool ok, std::string json) {
                         self->append({Record::Kind::answer, command, std::move(json), ok});
                     })};
    app::AppHandle handle(self);
    // A command the handler declines is rejected through the same responder, so it is logged as an
    // answer with ok false.
    if (!app::handle_invoke(handle, backend, call, settings)) {
        call.responder.reject(app::unknown_command_error(command));
    }
}

bool InProcessShell::wait_answers(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Only answer records count, not events, exits or restarts; for example, after two answers and
    // one event, wait_answers(2) returns true at once.
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t answers = 0;
        for (const auto& r : log_) answers += r.kind == Record::Kind::answer;
        return answers >= count;
    });
}

std::vector<Record> InProcessShell::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<Record> InProcessShell::events() const {
    std::vector<Record> out;
    for (auto& r : log()) if (r.kind == Record::Kind::event) out.push_back(r);
    return out;
}

std::vector<Record> InProcessShell::answers() const {
    std::vector<Record> out;
    for (auto& r : log()) if (r.kind == Record::Kind::answer) out.push_back(r);
    return out;
}

}  // namespace kiv::testing
