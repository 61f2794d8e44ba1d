#pragma once

// The channel between the page and the back end: the script that creates
// the page's global object, invokes from the page, and answers and events
// back to it. Also the ShellOps the commands reach the shell through.

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context.hpp"
#include "shell.hpp"

namespace kiv::shell {

class Bridge : public app::ShellOps, public std::enable_shared_from_this<Bridge> {
public:
    Bridge(const app::AppContext& context, InvokeHandler handler);

    // ShellOps: callable from any thread.
    bool emit(std::string_view name, std::string payload_json) override;
    kivpatch::Result<std::filesystem::path> local_data_dir() override;
    void exit(int code) override;
    kivpatch::Status restart() override;

    // Main thread. Adds the page script and the message channel to
    // `manager`; must happen before the view that uses it loads a page.
    void install(WebKitUserContentManager* manager);
    // Main thread. The view that answers and events go to.
    void attach(WebKitWebView* view);
    // Main thread. Asks the event loop to stop with `code`.
    void quit(int code);
    int exit_code() const { return exit_code_; }
    // Main thread, before the event loop. Runs on the restarting thread
    // just before the process is replaced.
    void before_restart(std::function<void()> fn) { before_restart_ = std::move(fn); }

private:
    struct Posted;

    // Runs `fn` on the main thread. Posts keep their order: every answer
    // and event reaches the page in the order it was sent.
    void post(std::function<void(Bridge&)> fn);

    void on_message(const std::string& text);
    void on_invoke(std::uint64_t id, std::string command, std::string args);
    void on_listen();
    void on_new_page();
    void deliver_event(std::string script);
    void deliver_answer(std::uint64_t page, std::string script);
    void evaluate(const std::string& script);
    bool page_is_ours() const;

    static void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    std::string identifier_;
    std::string origin_;  // "kiv://app/"
    kivpatch::Result<std::filesystem::path> running_executable_;
    InvokeHandler handler_;
    std::function<void()> before_restart_;
    std::atomic<bool> closed_{false};

    // Main thread only from here on.
    WebKitWebView* view_ = nullptr;
    // Bumped per page load: answers to invokes of an earlier page are dropped.
    std::uint64_t page_ = 0;
    // Events sent before the page's first listen wait here for it.
    bool listening_ = false;
    std::deque<std::string> held_;
    bool quitting_ = false;
    int exit_code_ = 0;
};

}  // namespace kiv::shell
