#include "platform/audio/record_stream_keeper.h"

#include <pulse/pulseaudio.h>

#include <deque>
#include <mutex>
#include <string>

namespace platform {
namespace {

constexpr std::size_t kKeptChanges = 32;

void release(pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
}

}  // namespace

// Everything below runs on the main loop's thread, under its lock, except
// the constructor, the destructor and `take_changes`.
//
// Each event of interest starts one round: the server's defaults, the
// device the stream should read, the stream's source, then the decision.
// An event during a round asks for one more round after it.
class RecordStreamKeeper::State {
public:
    State(std::uint32_t stream, StreamRole role, std::shared_ptr<std::atomic<bool>> off)
        : stream_(stream), role_(role), off_(std::move(off)) {}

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
        // then simply goes unwatched, and its audio is kept.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            off_->store(false);
            return true;
        }
        return pa_threaded_mainloop_start(loop_) == 0;
    }

    std::vector<Change> take_changes(std::uint64_t& dropped) {
        std::lock_guard lock(mutex_);
        std::vector<Change> taken(std::make_move_iterator(changes_.begin()), std::make_move_iterator(changes_.end()));
        changes_.clear();
        dropped = dropped_;
        dropped_ = 0;
        return taken;
    }

private:
    struct Device {
        std::uint32_t index = PA_INVALID_INDEX;
        std::string name;         // a follow names this one
        std::string source_name;  // the source read for it
    };

    static void on_context_state(pa_context* context, void* data) {
        auto* self = static_cast<State*>(data);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED) self->off_->store(false);  // unwatched from now on: kept
        if (state != PA_CONTEXT_READY) return;
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                              PA_SUBSCRIPTION_MASK_SERVER |
                                                              PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK);
        release(pa_context_subscribe(context, mask, nullptr, nullptr));
        self->begin_round();
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<State*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        // Other streams come and go all the time; only this one matters.
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT && index != self->stream_) return;
        // A device that changes its volume changes nothing here.
        if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) &&
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE) {
            return;
        }
        self->begin_round();
    }

    void begin_round() {
        if (busy_) {
            again_ = true;
            return;
        }
        busy_ = true;
        again_ = false;
        wanted_ = {};
        current_ = {};
        stream_seen_ = false;
        current_is_monitor_ = false;
        if (!ask(pa_context_get_server_info(context_, on_server, this))) end_round();
    }

    void end_round() {
        busy_ = false;
        if (again_) begin_round();
    }

    bool ask(pa_operation* operation) {
        if (!operation) return false;
        pa_operation_unref(operation);
        return true;
    }

    static void on_server(pa_context* context, const pa_server_info* info, void* data) {
        auto* self = static_cast<State*>(data);
        const char* sink = info ? info->default_sink_name : nullptr;
        const char* source = info ? info->default_source_name : nullptr;
        bool asked = false;
        if (self->role_ == StreamRole::SystemMonitor && sink) {
            asked = self->ask(pa_context_get_sink_info_by_name(context, sink, on_default_sink, self));
        } else if (self->role_ == StreamRole::Microphone && source) {
            asked = self->ask(pa_context_get_source_info_by_name(context, source, on_default_source, self));
        }
        if (!asked) self->ask_stream();
    }

    static void on_default_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* self = static_cast<State*>(data);
        if (eol == 0) {
            if (info && info->name && info->monitor_source_name) {
                self->wanted_ = {info->monitor_source, info->name, info->monitor_source_name};
            }
            return;
        }
        self->ask_stream();
    }

    static void on_default_source(pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<State*>(data);
        if (eol == 0) {
            // A monitor is never what a microphone stream should read.
            if (info && info->name && info->monitor_of_sink == PA_INVALID_INDEX) {
                self->wanted_ = {info->index, info->name, info->name};
            }
            return;
        }
        self->ask_stream();
    }

    void ask_stream() {
        if (!ask(pa_context_get_source_output_info(context_, stream_, on_stream, this))) end_round();
    }

    static void on_stream(pa_context* context, const pa_source_output_info* info, int eol, void* data) {
        auto* self = static_cast<State*>(data);
        if (eol == 0) {
            if (info) {
                self->current_.index = info->source;
                self->stream_seen_ = true;
            }
            return;
        }
        // A stream on no source (a sound server leaves it unlinked while its
        // device is away) reads nothing of its track.
        if (self->current_.index == PA_INVALID_INDEX && self->stream_seen_) self->off_->store(true);
        // The stream is gone: nothing is left to keep.
        if (self->current_.index == PA_INVALID_INDEX ||
            !self->ask(pa_context_get_source_info_by_index(context, self->current_.index, on_current, self))) {
            self->end_round();
        }
    }

    static void on_current(pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* self = static_cast<State*>(data);
        if (eol == 0) {
            if (info && info->name) {
                self->current_.name = info->name;
                self->current_.source_name = info->name;
                self->current_is_monitor_ = info->monitor_of_sink != PA_INVALID_INDEX;
            }
            return;
        }
        if (!self->current_.name.empty()) {
            if (self->role_ == StreamRole::SystemMonitor) {
                self->decide_system();
            } else {
                self->decide_microphone();
            }
        }
        self->end_round();
    }

    void decide_system() {
        // Whatever is not a monitor is not the system's sound.
        off_->store(!current_is_monitor_);
        if (wanted_.index == PA_INVALID_INDEX) return;  // no output to follow
        bool followed = false;
        if (home_.index == PA_INVALID_INDEX) {
            home_ = wanted_;
        } else if (wanted_.index != home_.index) {
            note({Change::Kind::Followed, home_.name, wanted_.name});
            home_ = wanted_;
            followed = true;
        }
        if (current_.index == home_.index) return;
        if (!followed) note({Change::Kind::MovedBack, home_.source_name, current_.source_name});
        move_to(home_.index);
    }

    void decide_microphone() {
        // The user picked another microphone as the default: the stream,
        // opened on the default by name, follows it.
        const bool default_changed = wanted_.index != PA_INVALID_INDEX && default_.index != PA_INVALID_INDEX &&
                                     wanted_.index != default_.index;
        if (wanted_.index != PA_INVALID_INDEX) default_ = wanted_;
        if (current_is_monitor_) {
            off_->store(true);
            if (wanted_.index != PA_INVALID_INDEX) move_to(wanted_.index);
            return;
        }
        off_->store(false);
        if (home_.index == PA_INVALID_INDEX) {
            home_ = current_;
        } else if (current_.index != home_.index) {
            note({Change::Kind::Followed, home_.name, current_.name});
            home_ = current_;
        }
        if (default_changed && current_.index != wanted_.index) move_to(wanted_.index);
    }

    void move_to(std::uint32_t source) {
        release(pa_context_move_source_output_by_index(context_, stream_, source, nullptr, nullptr));
    }

    void note(Change change) {
        try {
            std::lock_guard lock(mutex_);
            if (changes_.size() >= kKeptChanges) {
                changes_.pop_front();
                ++dropped_;
            }
            changes_.push_back(std::move(change));
        } catch (...) {
            // Without memory for a name the stream is still kept.
        }
    }

    const std::uint32_t stream_;
    const StreamRole role_;
    const std::shared_ptr<std::atomic<bool>> off_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool busy_ = false;
    bool again_ = false;
    Device wanted_;
    Device current_;
    bool current_is_monitor_ = false;
    Device home_;
    Device default_;  // the default microphone the previous round saw
    bool stream_seen_ = false;  // the round's stream answered
    std::mutex mutex_;
    std::deque<Change> changes_;
    std::uint64_t dropped_ = 0;
};

std::unique_ptr<RecordStreamKeeper> RecordStreamKeeper::start(std::uint32_t stream_index, StreamRole role,
                                                              std::shared_ptr<std::atomic<bool>> off_source) {
    if (!off_source) off_source = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_unique<State>(stream_index, role, std::move(off_source));
    if (!state->start()) return nullptr;
    return std::unique_ptr<RecordStreamKeeper>(new RecordStreamKeeper(std::move(state)));
}

RecordStreamKeeper::RecordStreamKeeper(std::unique_ptr<State> state) : state_(std::move(state)) {}

RecordStreamKeeper::~RecordStreamKeeper() = default;

std::vector<RecordStreamKeeper::Change> RecordStreamKeeper::take_changes(std::uint64_t& dropped) {
    return state_->take_changes(dropped);
}

}  // namespace platform
