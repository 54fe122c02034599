// A record client whose stream stays corked: connected to a source but
// capturing nothing. Usage: corked_recorder SOURCE. Runs until killed;
// prints "ready" once its stream is set up.
#include <cstdio>

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

namespace {

struct Client {
    const char* source;
    pa_stream* stream = nullptr;
};

void on_stream_state(pa_stream* stream, void*) {
    if (pa_stream_get_state(stream) == PA_STREAM_READY) {
        std::puts("ready");
        std::fflush(stdout);
    }
}

void on_context_state(pa_context* context, void* data) {
    auto* client = static_cast<Client*>(data);
    if (pa_context_get_state(context) != PA_CONTEXT_READY || client->stream != nullptr) return;
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    client->stream = pa_stream_new(context, "corked capture", &format, nullptr);
    pa_stream_set_state_callback(client->stream, on_stream_state, nullptr);
    pa_stream_connect_record(client->stream, client->source, nullptr, PA_STREAM_START_CORKED);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: corked_recorder SOURCE\n", stderr);
        return 2;
    }
    Client client{argv[1]};
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "corked recorder");
    pa_context_set_state_callback(context, on_context_state, &client);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
    int code = 0;
    pa_mainloop_run(loop, &code);
    return code;
}
