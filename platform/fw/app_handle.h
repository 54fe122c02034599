// The application handle that background threads and command bodies hold
// to reach the pages: events to every window or to one. The web-view layer
// (GTK and headless backends) implements it and adds what windows need.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/process_info.h"

namespace fw {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Emits `event` with `payload` to every window.
    virtual base::Status emit(const std::string& event, const base::json::Json& payload) = 0;
    // Emits `event` to the window with `label` only.
    virtual base::Status emit_to(const std::string& label, const std::string& event,
                                 const base::json::Json& payload) = 0;
    // Asks the application to exit with `code`, through the same held-back
    // exit sequence as every other exit request. Returns at once.
    virtual void request_exit(int code) = 0;

    // Runs `script` in the page of the window with `label`; an error when
    // that window does not exist or the script could not be run. The window
    // layer overrides this; a handle without windows has none to run in.
    virtual base::Status eval_in_window(const std::string& label, const std::string& /*script*/) {
        return base::err("window not found: " + label);
    }

    // The folder the packaged resources were installed in: by default the
    // folder of the running executable.
    virtual base::Result<std::string> resource_dir();
};

// One IPC call as the page made it.
struct Invocation {
    std::string window;   // label of the calling window
    std::string origin;   // URL of the calling frame
    std::string command;  // command name or "plugin:{module}|{command}"
    // The arguments object, or a binary value when the page sent raw bytes.
    base::json::Json args = base::json::Json::object();
};

// The answer to one call: a value, or an error (a text, or a structured
// record for the commands that reject with one). Ordered, so that a record
// reaches the page with its keys in the order it declares them; a sorted
// `Json` converts implicitly and keeps its sorted order.
struct InvokeResponse {
    bool ok = true;
    base::json::OrderedJson value;  // the result, or the error
};

using Responder = std::function<void(InvokeResponse)>;

inline base::Result<std::string> AppHandle::resource_dir() {
    std::string dir = platform::executable_dir();
    if (dir.empty()) return base::err("the executable's folder is unknown");
    return dir;
}

}  // namespace fw
