/*
 * Keeps the single recording entry behind one lock and hands out shared references to its handle.
 * Lookup reports a poisoned slot as an error, while stopping carries on with it.
 */
#include "src/recording/active_recording.h"

namespace tovrane {

ActiveRecordingSlot& ACTIVE_NATIVE_RECORDING() {
    static auto* slot = new ActiveRecordingSlot();
    return *slot;
}

RecordingResult<MediaHandleRef> find_active_recording(std::string_view recording_id) {
    auto locked = ACTIVE_NATIVE_RECORDING().lock();
    if (locked.poisoned) return recording_error_from_poisoned_lock(AudioCause::Internal, std::move(locked.guard));
    const auto& entry = *locked.guard;
    if (entry && entry->recording_id == recording_id) return entry->handle;
    // An empty slot or another id is a success holding a null handle, so callers must test it.
    return MediaHandleRef{};
}

void stop_active_recording(bool only_if_generation, std::uint64_t generation, std::chrono::milliseconds wait) {
    MediaHandleRef handle;
    {
        // The handle is copied inside this block so that the lock is gone before the wait.
        auto locked = ACTIVE_NATIVE_RECORDING().lock();
        const auto& entry = *locked.guard;
        if (entry && (!only_if_generation || entry->generation == generation)) handle = entry->handle;
    }
    if (!handle) return;
    media_host::request_media_stop(*handle);
    (void)media_host::wait_media_exited(*handle, wait);
}

}  // namespace tovrane
