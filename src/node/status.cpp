/*
 * Holds the process-wide state of the local server and turns it into the status that pages poll or
 * receive as an event. The state sits in separate atomics and locked slots, so a reader combines
 * pieces read one after another, not one snapshot. A write to the ready flag or a start-up error
 * raises SERVER_STATE_CHANGED, on which the loading texts wait. Trust needs both the ready flag
 * and a confirmed listener; losing the server clears both before the port's listener is released.
 */
#include "src/node/status.h"

#include <chrono>

#include <fmt/format.h>

#include "base/console.h"
#include "src/node/port.h"
#include "src/node/runtime.h"
#include "src/node/timings.h"
#include "src/core/panic_guard.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {

// The signal is allocated once and never deleted, so threads still running while the process exits
// can go on using it. The other accessors built on a static pointer rely on the same.
base::ChangeSignal& SERVER_STATE_CHANGED() {
    static auto* signal = new base::ChangeSignal();
    return *signal;
}

ServerReadyFlag SERVER_READY;
std::atomic<bool> NODE_DOWNLOADING{false};
std::atomic<bool> SERVER_LISTENER_OURS{false};

namespace {

base::PoisonMutex<ServerLostHandler>& SERVER_LOST_HANDLER() {
    static auto* slot = new base::PoisonMutex<ServerLostHandler>();
    return *slot;
}

}  // namespace

void note_listener_confirmed(bool ours) { SERVER_LISTENER_OURS.store(ours); }

bool server_trusted() { return SERVER_READY.load() && SERVER_LISTENER_OURS.load(); }

void set_server_lost_handler(ServerLostHandler handler) {
    *lock_recovering(SERVER_LOST_HANDLER(), "set server lost handler") = std::move(handler);
}

bool mark_server_lost(const std::string& status) {
    // Trust goes before the handler runs, so server_trusted already answers false while the
    // handler works.
    SERVER_LISTENER_OURS.store(false);
    // The exchange gives the old value to one caller only: when two threads report the same loss,
    // the first runs the handler and returns true, the second returns false.
    if (!SERVER_READY.exchange(false)) {
        release_server_listener();
        return false;
    }
    // Copied out under the lock and called after it is dropped, so the handler can run long or set
    // another handler without blocking on this slot.
    ServerLostHandler handler = *lock_recovering(SERVER_LOST_HANDLER(), "read server lost handler");
    if (handler) handler(status);
    // Only now may someone else take the port: the windows have left it.
    release_server_listener();
    return true;
}

// Begins as "starting", the word a poll gets until another is recorded, unless a flag or an error
// outranks it.
base::PoisonMutex<std::string>& LAST_SERVER_STATUS() {
    static auto* slot = new base::PoisonMutex<std::string>(std::string("starting"));
    return *slot;
}

base::PoisonMutex<std::optional<std::string>>& STARTUP_ERROR() {
    static auto* slot = new base::PoisonMutex<std::optional<std::string>>();
    return *slot;
}

base::PoisonMutex<std::shared_ptr<fw::AppHandle>>& APP_HANDLE() {
    static auto* slot = new base::PoisonMutex<std::shared_ptr<fw::AppHandle>>();
    return *slot;
}

base::json::OrderedJson to_json(const ServerStatus& s) {
    base::json::OrderedJson j = base::json::OrderedJson::object();
    j["running"] = s.running;
    j["status"] = s.status;
    // An absent text becomes null; the key itself stays, so readers find the same four keys each
    // time.
    j["error_message"] = s.error_message ? base::json::OrderedJson(*s.error_message) : base::json::OrderedJson(nullptr);
    j["node_version"] = s.node_version ? base::json::OrderedJson(*s.node_version) : base::json::OrderedJson(nullptr);
    return j;
}

namespace {

base::json::Json event_payload(const ServerStatus& s) { return base::json::Json(to_json(s)); }

}  // namespace

// The flags outrank the last recorded word: ready, then downloading, then a stored error. With
// ready false, a download running and an old error stored, the status is "downloading", yet
// error_message still carries the old text.
ServerStatus get_server_status() {
    auto result = run_guarded("get_server_status", [] {
        const bool ready = SERVER_READY.load();
        auto error = get_startup_error();
        const bool downloading = NODE_DOWNLOADING.load();
        std::string status;
        if (ready) {
            status = "running";
        } else if (downloading) {
            status = "downloading";
        } else if (error) {
            status = "error";
        } else {
            status = *lock_recovering(LAST_SERVER_STATUS(), "read last server status");
        }
        return ServerStatus{ready, std::move(status), std::move(error), system_node_version()};
    });
    // A panic inside the guarded body ends here as an "error" status with the panic's text.
    if (result) return std::move(*result);
    return ServerStatus{false, "error", result.error(), std::nullopt};
}

std::optional<std::string> get_startup_error() { return *lock_recovering(STARTUP_ERROR(), "get startup error"); }

// The order matters: the text is stored before the signal is raised, so a woken waiter finds it,
// and before record_server_status, which reads it back into the event.
void set_startup_error(const std::string& text) {
    record_startup_phase("startup", "failed");
    *lock_recovering(STARTUP_ERROR(), "set startup error") = text;
    SERVER_STATE_CHANGED().notify();
    record_server_status("error");
}

void store_app_handle(std::shared_ptr<fw::AppHandle> handle) {
    *lock_recovering(APP_HANDLE(), "store app handle") = std::move(handle);
}

std::shared_ptr<fw::AppHandle> read_app_handle() { return *lock_recovering(APP_HANDLE(), "read app handle"); }

// The word is stored before the handle is looked up, so polling sees it even when no event can go
// out.
void record_server_status(const std::string& status) {
    *lock_recovering(LAST_SERVER_STATUS(), "record server status") = status;
    auto handle = read_app_handle();
    if (!handle) {
        base::console::errf(
            "⚠️  Dropping server-status event `{}`: no application handle is stored to emit through. "
            "The pages still learn the status by polling get_server_status. This is expected when the "
            "watchdog reports a restart it could not perform; otherwise a caller emitted before the "
            "set-up hook stored the handle.",
            status);
        return;
    }
    ServerStatus record{status == "running", status, get_startup_error(), system_node_version()};
    if (auto st = handle->emit("server-status", event_payload(record)); !st) {
        base::console::errf("⚠️  Failed to emit server-status event: {}", st.error());
    }
}

void record_crash_status(const std::string& message) {
    *lock_recovering(LAST_SERVER_STATUS(), "record crash status") = "crashed";
    auto handle = read_app_handle();
    if (!handle) return;
    // The message travels only in this event. A later poll can answer "crashed" from the stored
    // word, but takes its error_message from STARTUP_ERROR, which is not touched here.
    ServerStatus record{false, "crashed", message, std::nullopt};
    if (auto st = handle->emit("server-status", event_payload(record)); !st) {
        base::console::errf("⚠️  Failed to emit crash event: {}", st.error());
    }
}

base::Status run_loading_status(std::string_view label, std::shared_ptr<fw::AppHandle> handle) {
    return run_guarded(label, [&] {
        using clock = std::chrono::steady_clock;
        const Timings t = timings();
        const auto start = clock::now();
        for (const auto& row : t.loading_status) {
            // Until the row is due, sleeps on the server's state: readiness or
            // an error ends the texts at once.
            for (;;) {
                // The count is read before the state is checked, so a change that falls between
                // the check and the wait still differs from the count waited on.
                const auto seen = SERVER_STATE_CHANGED().count();
                if (SERVER_READY.load() || get_startup_error()) return;
                const auto elapsed = clock::now() - start;
                // Delays count from the common start, not from the previous row: with 4000 and
                // 15000 ms, the second text follows about 11 seconds after the first. An early
                // wake-up goes round again and waits only for the remainder.
                if (elapsed >= row.delay) break;
                SERVER_STATE_CHANGED().wait_for(seen, row.delay - elapsed);
            }
            const std::string script = fmt::format(
                "var el=document.getElementById('status');if(el)el.textContent='{}'", escape_js_single_quoted(row.text));
            // A missing window skips the row; a script that fails changes nothing.
            if (handle) (void)handle->eval_in_window("main", script);
        }
    });
}

// Works in one pass over the input, so backslashes it adds are not doubled again: it's becomes
// it\'s. Line breaks are escaped because a raw one would end the quoted literal with a syntax
// error.
std::string escape_js_single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace tovrane::node
