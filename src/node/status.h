// What state the local server is in, for the pages (event "server-status"
// and the command get_server_status) and for the loading page.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/wake_signal.h"
#include "webview/app_handle.h"

namespace tovrane::node {

// Raised whenever SERVER_READY changes or a start-up error is set: the
// navigation to the server and the loading page's texts wait on it.
base::ChangeSignal& SERVER_STATE_CHANGED();

// Set once the server answered and the database is ready. Every write
// raises SERVER_STATE_CHANGED.
class ServerReadyFlag {
public:
    bool load() const { return value_.load(); }
    bool exchange(bool value) {
        const bool old = value_.exchange(value);
        SERVER_STATE_CHANGED().notify();
        return old;
    }
    ServerReadyFlag& operator=(bool value) {
        exchange(value);
        return *this;
    }

private:
    std::atomic<bool> value_{false};
};
extern ServerReadyFlag SERVER_READY;
// Set while the runtime download runs.
extern std::atomic<bool> NODE_DOWNLOADING;

// Whether the listener on the server port was ours (the server child's)
// the last time anyone looked. The server's pages get the pages' rights only
// while the server is ready and this holds.
extern std::atomic<bool> SERVER_LISTENER_OURS;

// Records what a look at the server port found.
void note_listener_confirmed(bool ours);
// The server is ready and its listener was last confirmed ours.
bool server_trusted();

// Called once each time a ready server is lost (its exit, a restart), with
// the status to show meanwhile; set by the desktop program, which takes its
// windows off the server's pages until a confirmed restart.
using ServerLostHandler = std::function<void(const std::string& status)>;
void set_server_lost_handler(ServerLostHandler handler);
// Clears the ready flag and the listener's confirmation; when the server was
// ready, calls the handler and returns true.
bool mark_server_lost(const std::string& status);

base::PoisonMutex<std::string>& LAST_SERVER_STATUS();
base::PoisonMutex<std::optional<std::string>>& STARTUP_ERROR();
base::PoisonMutex<std::shared_ptr<fw::AppHandle>>& APP_HANDLE();

struct ServerStatus {
    bool running = false;
    std::string status;  // "starting", "downloading", "running", "error", "crashed"
    std::optional<std::string> error_message;
    std::optional<std::string> node_version;
};

// {"running","status","error_message","node_version"}, in that order.
base::json::OrderedJson to_json(const ServerStatus& status);

// Body of the command "get_server_status"; never fails.
ServerStatus get_server_status();

std::optional<std::string> get_startup_error();
void set_startup_error(const std::string& text);

// The set-up hook stores the handle here; each server start stores it again.
void store_app_handle(std::shared_ptr<fw::AppHandle> handle);
std::shared_ptr<fw::AppHandle> read_app_handle();

// Records the status word and emits "server-status".
void record_server_status(const std::string& status);
// Records "crashed" and emits it with `message`.
void record_crash_status(const std::string& message);

// Rewrites the loading page's status line on its schedule until the server
// is ready or start-up failed. The error is the panic guard's text.
base::Status run_loading_status(std::string_view label, std::shared_ptr<fw::AppHandle> handle);

// The text, safe between single quotes in a script.
std::string escape_js_single_quoted(std::string_view text);

}  // namespace tovrane::node
