#include "platform/audio/sound_server.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

namespace platform {
namespace {

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextUnref {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};
struct OperationUnref {
    void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

struct Lookup {
    bool done = false;
    bool found = false;
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    if (eol != 0) {
        lookup->done = true;
        return;
    }
    if (info) lookup->found = true;
}

}  // namespace

std::optional<bool> sound_source_exists(const std::string& name, int timeout_ms) {
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop) return std::nullopt;
    std::unique_ptr<pa_context, ContextUnref> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "tovrane-device-check"));
    if (!context) return std::nullopt;
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto wait_step = [&]() {
        // Short blocking steps so the deadline is honoured.
        pa_mainloop_prepare(loop.get(), 10000);
        pa_mainloop_poll(loop.get());
        pa_mainloop_dispatch(loop.get());
    };
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        wait_step();
    }
    Lookup lookup;
    std::unique_ptr<pa_operation, OperationUnref> op(
        pa_context_get_source_info_by_name(context.get(), name.c_str(), on_source_info, &lookup));
    if (!op) return std::nullopt;
    while (!lookup.done) {
        if (pa_operation_get_state(op.get()) == PA_OPERATION_CANCELLED) return std::nullopt;
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()))) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        wait_step();
    }
    return lookup.found;
}

}  // namespace platform
