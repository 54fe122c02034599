// The GTK backend's page bridge: the scripts a page gets, the calls that
// come from it and their answers, and the events and scripts that go to it.
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/glib_owner.h"
#include "webview/gtk/bridge_script.h"
#include "webview/gtk/gtk_backend.h"

namespace fw::gtk {
namespace {

// One IPC call waiting for its answer: the page's reply slot and the script
// context the answer is made in.
struct PendingReply {
    // Both objects are referenced on construction and released on destruction, since the answer
    // may come long after the signal handler that received them has returned. Copying is off
    // because a copy would release them twice.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void send(InvokeResponse response) {
        // Written as text so the value keeps the key order the command gave
        // it and a pre-written value is not parsed again; a pre-written
        // value (a capture's bytes) becomes the reply in place, not copied.
        std::string body = response.raw_value ? std::move(*response.raw_value) : base::json::dump(response.value);
        // The value is wrapped as text: a successful 5 is sent as {"ok":true,"value":5}. A raw
        // value must therefore be valid JSON already, as nothing here checks it.
        body.insert(0, response.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":");
        body.push_back('}');
        JSCValue* value = jsc_value_new_string(context, body.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto backend = win->backend_.lock();
    // FALSE leaves the message unhandled. TRUE tells the toolkit that the reply is taken care of,
    // even when it is sent later from the reference that ipc_message keeps.
    if (!backend) return FALSE;
    backend->guard([&] { backend->ipc_message(*win, value, reply); });
    return TRUE;
}

// ---------------------------------------------------------------- eval with result

struct EvalState {
    std::shared_ptr<base::OneShotSender<base::Result<std::string>>> sender;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the state that eval_with_result allocated, so it is freed on either way out.
    std::unique_ptr<EvalState> state(static_cast<EvalState*>(data));
    GError* raw = nullptr;
    const platform::glib::Owned<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
    const platform::glib::Owned<GError> error(raw);
    if (!value) {
        state->sender->send(base::err(platform::glib::message_or(error.get(), "evaluation failed")));
        return;
    }
    const platform::glib::Owned<gchar> json(jsc_value_to_json(value.get(), 0));
    // A result that has no JSON form, such as undefined, gives no text and is reported as null.
    state->sender->send(std::string(json ? json.get() : "null"));
}

}  // namespace

// Sets up the two halves of the bridge; the caller owns the returned manager. The message handler
// is registered in the bridge's own script world, so the page's scripts cannot see it directly.
// The page script runs in the page's world, the relay in the world that has the handler.
WebKitUserContentManager* bridge_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, BRIDGE_WORLD);
    const std::string page_script(page_bridge_script());
    const std::string relay(relay_script());
    // Injection at document start puts the script in place before the page's own scripts run. The
    // empty lists mean that no address is left out.
    WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* relayed = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        BRIDGE_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_content_manager_add_script(content, relayed);
    // The manager holds its own references to the scripts from here on.
    webkit_user_script_unref(page);
    webkit_user_script_unref(relayed);
    return content;
}

void connect_bridge(WebKitWebView* view, GtkWin* win) {
    // The signal's detail limits it to this handler's messages, so the name must be the one
    // registered in bridge_content_manager. The window is passed as a bare pointer and must
    // outlive the connection.
    const std::string message_signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect(webkit_web_view_get_user_content_manager(view), message_signal.c_str(),
                     G_CALLBACK(on_script_message), win);
}

// Reads one message from the page and either answers it at once or hands it to the core as a
// command. The reply is wrapped first, so that every outcome below has something to answer with.
void GtkBackend::ipc_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    char* text = jsc_value_to_string(value);
    // A value that gives no text is parsed as an empty one, which fails and is answered as an
    // invalid message.
    auto parsed = base::json::parse(text ? text : "");
    g_free(text);
    if (!parsed) {
        pending->send(InvokeResponse{false, "invalid IPC message: " + parsed.error()});
        return;
    }
    // A "listen" message only records that this window's page wants an event. It never reaches a
    // command, even if it also names one.
    if (const auto* listened = base::json::member(*parsed, "listen"); listened && listened->is_string()) {
        core_->events().bridge_listen(win.label(), listened->get<std::string>());
        pending->send(InvokeResponse{true, nullptr});
        return;
    }
    const base::json::Json* command = base::json::member(*parsed, "command");
    const base::json::Json* url = base::json::member(*parsed, "url");
    const base::json::Json* origin = base::json::member(*parsed, "origin");
    // The types are checked here because the reads below would throw on anything but text.
    if (!command || !command->is_string() || !url || !url->is_string() || !origin || !origin->is_string()) {
        pending->send(InvokeResponse{false, "invalid IPC message: it needs the texts command, url and origin"});
        return;
    }
    Invocation call;
    call.window = win.label();
    call.origin = calling_address(url->get<std::string>(), origin->get<std::string>());
    call.command = command->get<std::string>();
    if (const auto* args = base::json::member(*parsed, "args")) call.args = *args;
    if (const auto* headers = base::json::member(*parsed, "headers"); headers && headers->is_object()) {
        for (const auto& [name, header] : headers->items()) {
            // Headers whose value is not text are skipped without failing the call.
            if (header.is_string()) call.headers.emplace(name, header.get<std::string>());
        }
    }
    call.app = shared_from_this();
    auto self = shared_from_this();
    core_->invoke(std::move(call), [self, pending](InvokeResponse response) {
        // The answer may come on another thread, while the script objects belong to the main one.
        // The captured pointer keeps the backend alive until then.
        self->run_on_main_thread(
            [pending, response = std::move(response)]() mutable { pending->send(std::move(response)); });
    });
}

// Sends an event to each window by two routes joined into one script: the listeners that the core
// knows, chosen by `to`, and the bridge's listeners, chosen by `bridge_to`.
void GtkBackend::deliver(const std::string& bridge_script, const std::optional<std::string>& bridge_to,
                         const std::string& event, const base::json::Json& payload,
                         const std::optional<EventTarget>& to) {
    std::vector<std::shared_ptr<GtkWin>> all;
    {
        // The list is copied so that scripts are built and run without the lock; the shared
        // pointers keep the windows alive meanwhile.
        std::lock_guard lock(mutex_);
        all = windows_;
    }
    for (auto& w : all) {
        std::string script = core_->events().delivery_script(w->label(), event, payload, to);
        // The bridge part goes only to a window that is meant and listens. With windows main and
        // side, a `bridge_to` of main leaves side with the core's script alone; unset, it admits
        // both.
        if (!bridge_script.empty() && (!bridge_to || *bridge_to == w->label()) &&
            core_->events().bridge_hears(w->label(), event)) {
            script = bridge_script + ";" + script;
        }
        // A window that fails to run its script does not keep the event from the others.
        if (!script.empty()) (void)w->eval(script);
    }
}

base::Status GtkBackend::emit(const std::string& event, const base::json::Json& payload) {
    deliver(event_script(event, payload), std::nullopt, event, payload, std::nullopt);
    return {};
}

base::Status GtkBackend::emit_ordered(const std::string& event, const base::json::OrderedJson& payload) {
    // The bridge script is made from the ordered payload, the core's listeners get it converted to
    // the plain type.
    deliver(event_script(event, payload), std::nullopt, event, base::json::Json(payload), std::nullopt);
    return {};
}

base::Status GtkBackend::emit_to(const std::string& label, const std::string& event,
                                 const base::json::Json& payload) {
    // The label is given twice, once for each route.
    deliver(event_script(event, payload), label, event, payload, EventTarget::any_label(label));
    return {};
}

base::Status GtkBackend::emit_to_target(const EventTarget& target, const std::string& event,
                                        const base::json::Json& payload) {
    if (target.kind == EventTarget::Kind::Any) return emit(event, payload);
    // The bridge's listeners belong to windows: an App target reaches none.
    std::optional<std::string> bridge_to = target.label;
    // An empty script switches the bridge route off in deliver.
    const std::string bridge = target.kind == EventTarget::Kind::App ? "" : event_script(event, payload);
    deliver(bridge, bridge_to, event, payload, target);
    return {};
}

base::Result<std::string> eval_with_result(Window& window, const std::string& script,
                                           std::chrono::milliseconds limit) {
    auto* win = dynamic_cast<GtkWin*>(&window);
    if (win == nullptr) return base::err("not a GTK window");
    auto backend = win->backend_.lock();
    if (!backend) return base::err("the application is gone");
    // The script and its callback both need the main loop, which a wait on that thread would block
    // until the limit ran out.
    if (backend->is_main_thread()) return base::err("cannot wait for a script on the main thread");
    auto [tx, rx] = base::oneshot<base::Result<std::string>>();
    // Shared, so that the posted task can be copied and the state of the evaluation can hold the
    // sender after the task is done.
    auto sender = std::make_shared<base::OneShotSender<base::Result<std::string>>>(std::move(tx));
    backend->post([win, sender, script] {
        // The view may have gone between the check above and this task.
        if (win->view == nullptr) {
            sender->send(base::err("window was destroyed"));
            return;
        }
        webkit_web_view_evaluate_javascript(win->view, script.c_str(), -1, nullptr, nullptr, nullptr, on_eval_done,
                                            new EvalState{sender});
    });
    auto got = rx.recv_for(limit);
    // Running out of time does not cancel the script. Its callback still runs later and sends to a
    // sender that the state keeps alive.
    if (!got.ok()) return base::err("the script did not finish in time");
    return got.take();
}

}  // namespace fw::gtk
