/*
 * Asks the sound server about its sources over a fresh connection per call, on a private main loop
 * turned by hand from the calling thread. Both public functions take the same path: open a
 * Connection, start a query whose callback fills a struct on the stack, and let `finish` turn the
 * loop until that struct's `done` is set. One deadline, fixed when the Connection is built, covers
 * connecting and the queries after it, so a later query gets only the time left.
 */
#include "platform/audio/sound_server.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

namespace platform {
namespace {

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
// Dropping a reference does not by itself ask for a disconnect, so the session with the server is
// ended first.
struct ContextUnref {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct OperationUnref {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

// One short-lived connection to the server, asked one thing at a time
// within one deadline.
class Connection {
public:
    explicit Connection(int timeout_ms)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}

    // Connects; false when the server does not answer before the deadline.
    bool open(const char* client_name) {
        loop_.reset(pa_mainloop_new());
        if (!loop_) return false;
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), client_name));
        if (!context_) return false;
        // The null server name leaves the choice of server to the client library's usual settings.
        // With NOAUTOSPAWN a server that is not running is not started just to be asked.
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            if (state == PA_CONTEXT_READY) return true;
            // The states on the way to ready count as good and keep the loop turning; failed and
            // terminated do not.
            if (!PA_CONTEXT_IS_GOOD(state) || late()) return false;
            step();
        }
    }

    pa_context* context() const { return context_.get(); }

    // Runs `op` until `done` turns true; false when the operation failed,
    // the connection broke or the deadline passed.
    bool finish(pa_operation* raw, const bool& done) {
        // A null operation means the request could not be made. `done` is a reference to the flag
        // the callback writes, so it must belong to the struct given to that callback as its data.
        std::unique_ptr<pa_operation, OperationUnref> op(raw);
        if (!op) return false;
        while (!done) {
            if (pa_operation_get_state(op.get()) == PA_OPERATION_CANCELLED) return false;
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())) || late()) return false;
            step();
        }
        return true;
    }

private:
    bool late() const { return std::chrono::steady_clock::now() >= deadline_; }
    // The wait is in microseconds: 10000 lets `late` be checked about every 10 ms while nothing
    // arrives. The callbacks run inside the dispatch.
    void step() {
        // Short blocking steps so the deadline is honoured.
        pa_mainloop_prepare(loop_.get(), 10000);
        pa_mainloop_poll(loop_.get());
        pa_mainloop_dispatch(loop_.get());
    }

    std::chrono::steady_clock::time_point deadline_;
    // Declared before the context so that it is destroyed after it: the context uses this loop's
    // API until it is released.
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;
    std::unique_ptr<pa_context, ContextUnref> context_;
};

struct Lookup {
    bool done = false;
    bool found = false;
    bool monitor = false;
    std::string name;
};

// Runs for a matching source and once more with a non-zero `eol`. An unknown name brings only a
// negative `eol`, so `done` turns true while `found` stays false: that is an answer, not a failure
// to ask.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (eol != 0) {
        lookup->done = true;
        return;
    }
    if (!info) return;
    lookup->found = true;
    lookup->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (info->name) lookup->name = info->name;
}

// Here `name` receives the name of the sink's monitor source, not of the sink itself, and
// `monitor` is left untouched.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (eol != 0) {
        lookup->done = true;
        return;
    }
    if (!info || !info->monitor_source_name) return;
    lookup->found = true;
    lookup->name = info->monitor_source_name;
}

struct ServerDefaults {
    bool done = false;
    std::string sink;
    std::string source;
};

// This reply has no end marker, so `done` is set even when `info` is null; both names then stay
// empty.
void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto* defaults = static_cast<ServerDefaults*>(data);
    if (info && info->default_sink_name) defaults->sink = info->default_sink_name;
    if (info && info->default_source_name) defaults->source = info->default_source_name;
    defaults->done = true;
}

}  // namespace

std::optional<bool> sound_source_exists(const std::string& name, int timeout_ms) {
    Connection connection(timeout_ms);
    if (!connection.open("tovrane-device-check")) return std::nullopt;
    Lookup lookup;
    if (!connection.finish(
            pa_context_get_source_info_by_name(connection.context(), name.c_str(), on_source_info, &lookup),
            lookup.done)) {
        return std::nullopt;
    }
    return lookup.found;
}

std::optional<DefaultCaptureSources> default_capture_sources(int timeout_ms) {
    Connection connection(timeout_ms);
    if (!connection.open("tovrane-device-check")) return std::nullopt;
    ServerDefaults defaults;
    if (!connection.finish(pa_context_get_server_info(connection.context(), on_server_info, &defaults), defaults.done)) {
        return std::nullopt;
    }
    // From here on a missing device only leaves its field empty, while a query that cannot be
    // finished discards the whole answer.
    DefaultCaptureSources sources;
    if (!defaults.sink.empty()) {
        Lookup sink;
        if (!connection.finish(
                pa_context_get_sink_info_by_name(connection.context(), defaults.sink.c_str(), on_sink_info, &sink),
                sink.done)) {
            return std::nullopt;
        }
        if (sink.found && !sink.name.empty()) sources.output_monitor = sink.name;
    }
    if (!defaults.source.empty()) {
        // A new Lookup is needed: a reused one would have `done` already true, and `finish` would
        // return before the answer came.
        Lookup source;
        if (!connection.finish(pa_context_get_source_info_by_name(connection.context(), defaults.source.c_str(),
                                                                  on_source_info, &source),
                               source.done)) {
            return std::nullopt;
        }
        // A microphone stream never reads a monitor, even one made default.
        if (source.found && !source.monitor && !source.name.empty()) sources.microphone = source.name;
    }
    return sources;
}

}  // namespace platform
