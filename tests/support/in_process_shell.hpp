#pragma once

// A shell that runs in the test process: it records events, answers and
// exit/restart requests in one ordered log, and runs tasks on real threads.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace kiv::testing {

struct Record {
    enum class Kind { event, answer, exit, restart };
    Kind kind;
    std::string name;     // event name, or the command answered
    std::string payload;  // event payload, or the answer's JSON
    bool ok = true;       // for answers: resolved (true) or rejected
    int code = 0;         // for exit
};

class InProcessShell : public app::ShellOps, public std::enable_shared_from_this<InProcessShell> {
public:
    explicit InProcessShell(std::optional<std::filesystem::path> data_dir) : data_dir_(std::move(data_dir)) {}

    bool emit(std::string_view name, std::string payload_json) override;
    kivpatch::Result<std::filesystem::path> local_data_dir() override;
    void exit(int code) override;
    kivpatch::Status restart() override;

    // Sends an invoke through `handle_invoke`, as the page would; an
    // invoke the handler declines is answered with the unknown-command
    // error, as a real shell does.
    void invoke(app::Backend& backend, std::string command, std::string args = "{}");
    // The same against `settings` (a loopback content server) in place of
    // the compiled-in ones.
    void invoke(app::Backend& backend, std::string command, std::string args, const app::Settings& settings);
    // Waits until `count` answers have been recorded (false on time-out).
    bool wait_answers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(120));

    std::vector<Record> log() const;
    std::vector<Record> events() const;
    std::vector<Record> answers() const;

    // When set, restart() fails with this text (as a failed exec would).
    void fail_restart(std::string text);

private:
    void append(Record record);

    std::optional<std::filesystem::path> data_dir_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> log_;
    std::optional<std::string> restart_failure_;
};

}  // namespace kiv::testing
