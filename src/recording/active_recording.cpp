#include "src/recording/active_recording.h"

#include <thread>

namespace tovrane {
namespace {

constexpr std::chrono::milliseconds kOwnerStopPoll{10};

}  // namespace

ActiveRecordingSlot& ACTIVE_NATIVE_RECORDING() {
    static auto* slot = new ActiveRecordingSlot();
    return *slot;
}

std::variant<MediaHandleRef, NativeRecordingError> find_active_recording(std::string_view recording_id) {
    auto locked = ACTIVE_NATIVE_RECORDING().lock();
    if (locked.poisoned) return recording_error_from_poisoned_lock(AudioCause::Internal, std::move(locked.guard));
    const auto& entry = *locked.guard;
    if (entry && entry->recording_id == recording_id) return entry->handle;
    return MediaHandleRef{};
}

void stop_active_recording(bool only_if_generation, std::uint64_t generation, std::chrono::milliseconds wait) {
    MediaHandleRef handle;
    {
        auto locked = ACTIVE_NATIVE_RECORDING().lock();
        const auto& entry = *locked.guard;
        if (entry && (!only_if_generation || entry->generation == generation)) handle = entry->handle;
    }
    if (!handle) return;
    media_host::request_media_stop(*handle);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (media_host::snapshot_media_process(*handle).exited) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(kOwnerStopPoll);
    }
}

}  // namespace tovrane
