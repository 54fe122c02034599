#include "platform/audio/record_stream_keeper.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <string>

namespace platform {

// Everything below runs on the main loop's thread, under its lock, except
// the constructor, the destructor and `moves`.
class RecordStreamKeeper::State {
public:
    explicit State(std::uint32_t stream) : stream_(stream) {}

    ~State() {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    bool start() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tovrane-stream-keeper");
        if (!context_) return false;
        pa_context_set_state_callback(context_, on_context_state, this);
        pa_context_set_subscribe_callback(context_, on_event, this);
        // A server that cannot be reached leaves the keeper idle: the stream
        // then simply goes unwatched.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return true;
        return pa_threaded_mainloop_start(loop_) == 0;
    }

    Moves moves() const {
        std::lock_guard lock(mutex_);
        return moves_;
    }

private:
    static void on_context_state(pa_context* context, void* data) {
        auto* self = static_cast<State*>(data);
        if (pa_context_get_state(context) != PA_CONTEXT_READY) return;
        release(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, nullptr, nullptr));
        self->ask_stream();
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<State*>(data);
        if (index != self->stream_) return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
        self->ask_stream();
    }

    void ask_stream() { release(pa_context_get_source_output_info(context_, stream_, on_stream, this)); }

    static void on_stream(pa_context* context, const pa_source_output_info* info, int eol, void* data) {
        auto* self = static_cast<State*>(data);
        if (eol != 0 || !info || info->source == self->current_) return;
        self->current_ = info->source;
        if (self->home_ == PA_INVALID_INDEX) {
            self->home_ = info->source;
            release(pa_context_get_source_info_by_index(context, info->source, on_home_name, self));
            return;
        }
        if (info->source == self->home_) return;  // back where it belongs
        try {
            self->target_name_ = "source " + std::to_string(info->source);
        } catch (...) {
            self->target_name_.clear();
        }
        release(pa_context_get_source_info_by_index(context, info->source, on_target_name, self));
        release(pa_context_move_source_output_by_index(context, self->stream_, self->home_, nullptr, nullptr));
    }

    static void on_home_name(pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol != 0 || !info || !info->name) return;
        auto* self = static_cast<State*>(data);
        try {
            std::lock_guard lock(self->mutex_);
            self->moves_.home = info->name;
        } catch (...) {
            // Without memory for a name the move is still undone.
        }
    }

    // One call per source found, then one with `eol` set: the move counts
    // then, named by the source when it was found.
    static void on_target_name(pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<State*>(data);
        try {
            if (eol == 0) {
                if (info && info->name) self->target_name_ = info->name;
                return;
            }
            std::lock_guard lock(self->mutex_);
            self->moves_.last_target = self->target_name_;
            ++self->moves_.count;
        } catch (...) {
            // As above.
        }
    }

    static void release(pa_operation* operation) {
        if (operation) pa_operation_unref(operation);
    }

    const std::uint32_t stream_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::uint32_t home_ = PA_INVALID_INDEX;
    std::uint32_t current_ = PA_INVALID_INDEX;
    std::string target_name_;
    mutable std::mutex mutex_;
    Moves moves_;
};

std::unique_ptr<RecordStreamKeeper> RecordStreamKeeper::start(std::uint32_t stream_index) {
    auto state = std::make_unique<State>(stream_index);
    if (!state->start()) return nullptr;
    return std::unique_ptr<RecordStreamKeeper>(new RecordStreamKeeper(std::move(state)));
}

RecordStreamKeeper::RecordStreamKeeper(std::unique_ptr<State> state) : state_(std::move(state)) {}

RecordStreamKeeper::~RecordStreamKeeper() = default;

RecordStreamKeeper::Moves RecordStreamKeeper::moves() const { return state_->moves(); }

}  // namespace platform
