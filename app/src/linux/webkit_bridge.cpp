#include "linux/webkit_bridge.hpp"

#include <simdjson.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "invoke.hpp"
#include "kivpatch/json.hpp"
#include "platform.hpp"

namespace kiv::shell {
namespace {

// The page's view of the shell, injected before any of the page's own
// scripts. `__KIV__` is what the page uses; `__KIV_SHELL__` is how the
// shell settles calls and delivers events (answers and payloads arrive as
// JSON texts and are parsed here, so a bad one rejects instead of hanging).
constexpr const char* page_script = R"JS((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.kiv;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    try {
      post({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      pending.delete(id);
      reject(String(error));
    }
  });

  const listen = (event, handler) => {
    event = String(event);
    if (typeof handler !== "function") return Promise.reject("the event handler is not a function");
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    post({ listen: event });
    return Promise.resolve(() => { listeners.get(event)?.delete(id); });
  };

  const settle = (id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  };

  const deliver = (event, text) => {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (error) {
      return;
    }
    for (const [id, handler] of [...handlers]) {
      // One failing handler must not keep the event from the others.
      try {
        handler({ event, id, payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };

  const fixed = (value) => ({ value: Object.freeze(value), enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, "__KIV__", fixed({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) }));
  Object.defineProperty(window, "__KIV_SHELL__", fixed({ settle, deliver }));
})();
)JS";

constexpr const char* channel_name = "kiv";

// Bounds what a page that never listens can make the shell hold.
constexpr std::size_t max_held = 4096;

}  // namespace

struct Bridge::Posted {
    std::shared_ptr<Bridge> bridge;
    std::function<void(Bridge&)> fn;
};

Bridge::Bridge(const app::AppContext& context, InvokeHandler handler)
    : identifier_(context.identifier),
      origin_(fmt::format("{}://{}/", context.scheme, context.host)),
      running_executable_(context.running_executable),
      handler_(std::move(handler)) {}

void Bridge::post(std::function<void(Bridge&)> fn) {
    // g_idle_add_full always queues (never runs on the calling thread) and
    // idle sources of one priority run in the order they were added.
    auto* posted = new Posted{shared_from_this(), std::move(fn)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Posted*>(data);
            p->fn(*p->bridge);
            return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<Posted*>(data); });
}

bool Bridge::emit(std::string_view name, std::string payload_json) {
    if (closed_.load(std::memory_order_acquire)) return false;
    auto script = fmt::format("window.__KIV_SHELL__.deliver({},{});", kivpatch::json_quote(name),
                              kivpatch::json_quote(payload_json));
    post([script = std::move(script)](Bridge& b) { b.deliver_event(std::move(script)); });
    return true;
}

kivpatch::Result<std::filesystem::path> Bridge::local_data_dir() { return platform::local_data_dir(identifier_); }

void Bridge::exit(int code) {
    post([code](Bridge& b) { b.quit(code); });
}

kivpatch::Status Bridge::restart() {
    // The path recorded at start names the new launcher once an update has
    // replaced the bundle around it.
    if (!running_executable_) return kivpatch::fail(running_executable_.error());
    if (before_restart_) before_restart_();
    return platform::exec_self(*running_executable_);
}

void Bridge::quit(int code) {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    closed_.store(true, std::memory_order_release);
    gtk_main_quit();
}

void Bridge::install(WebKitUserContentManager* manager) {
    auto* script = webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(manager, channel_name);
    g_signal_connect(manager, "script-message-received::kiv", G_CALLBACK(&Bridge::message_received), this);
}

void Bridge::attach(WebKitWebView* view) {
    view_ = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(&Bridge::load_changed), this);
}

void Bridge::message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    static_cast<Bridge*>(self)->on_message(message);
}

void Bridge::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Bridge*>(self)->on_new_page();
}

void Bridge::on_message(const std::string& text) {
    simdjson::dom::parser parser;
    simdjson::dom::object message;
    if (parser.parse(simdjson::padded_string(text)).get(message) != simdjson::SUCCESS) return;
    std::string_view event;
    if (message["listen"].get(event) == simdjson::SUCCESS) {
        on_listen();
        return;
    }
    std::uint64_t id = 0;
    std::string_view command;
    if (message["id"].get(id) != simdjson::SUCCESS || message["cmd"].get(command) != simdjson::SUCCESS) {
        return;  // Not a call of our script: there is nothing to answer.
    }
    std::string args = "{}";
    simdjson::dom::element value;
    if (message["args"].get(value) == simdjson::SUCCESS) args = simdjson::minify(value);
    on_invoke(id, std::string(command), std::move(args));
}

void Bridge::on_invoke(std::uint64_t id, std::string command, std::string args) {
    auto page = page_;
    app::Responder responder([self = shared_from_this(), page, id](bool ok, std::string json) {
        auto script = fmt::format("window.__KIV_SHELL__.settle({},{},{});", id, ok ? "true" : "false",
                                  kivpatch::json_quote(json));
        self->post([page, script = std::move(script)](Bridge& b) { b.deliver_answer(page, std::move(script)); });
    });
    app::Invoke invoke{std::move(command), std::move(args), std::move(responder)};
    if (!page_is_ours()) {
        // Only the embedded page may reach the back end.
        invoke.responder.reject(fmt::format("command {} not allowed on this page", invoke.command));
        return;
    }
    bool taken = false;
    try {
        taken = handler_(app::AppHandle(shared_from_this()), invoke);
    } catch (const std::exception& e) {
        // Nothing may escape into GLib's C frames; the call still gets its answer.
        invoke.responder.reject(fmt::format("command {} failed: {}", invoke.command, e.what()));
        return;
    }
    if (!taken) invoke.responder.reject(app::unknown_command_error(invoke.command));
}

void Bridge::on_listen() {
    if (listening_) return;
    listening_ = true;
    while (!held_.empty()) {
        evaluate(held_.front());
        held_.pop_front();
    }
}

void Bridge::on_new_page() {
    ++page_;
    listening_ = false;
    held_.clear();
}

void Bridge::deliver_event(std::string script) {
    if (!listening_) {
        if (held_.size() < max_held) held_.push_back(std::move(script));
        return;
    }
    evaluate(script);
}

void Bridge::deliver_answer(std::uint64_t page, std::string script) {
    // Answers never wait for a listener: a page may await a call before it
    // listens to anything. Once it listens nothing is held, so events and
    // answers reach it in the order they were sent.
    if (page != page_) return;
    evaluate(script);
}

void Bridge::evaluate(const std::string& script) {
    if (!view_ || quitting_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool Bridge::page_is_ours() const {
    const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && std::string_view(uri).starts_with(origin_);
}

}  // namespace kiv::shell
