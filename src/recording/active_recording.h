// The one recording whose media process the program supervises, tied to
// the page generation of the page that started it. Only a start fills the
// slot; nothing empties it: the next start replaces an entry whose process
// has exited. A panic while the slot is held poisons it for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.h"
#include "meeting-media-host/lib/control.h"
#include "src/recording/recording_error.h"

namespace tovrane {

using MediaHandleRef = std::shared_ptr<media_host::MediaProcessHandle>;

struct ActiveNativeRecording {
    std::string recording_id;
    MediaHandleRef handle;
    std::uint64_t generation = 0;
};

using ActiveRecordingSlot = base::PoisonMutex<std::optional<ActiveNativeRecording>>;

ActiveRecordingSlot& ACTIVE_NATIVE_RECORDING();

// A reference to the handle of the slot's recording when its identity is
// `recording_id` byte for byte; none otherwise; the poisoned-lock error
// when the slot is poisoned.
RecordingResult<MediaHandleRef> find_active_recording(std::string_view recording_id);

// The owner stop: asks the slot's recording (any, or only the one of
// `generation`) to stop and follows it until its process has ended or
// `wait` has passed. A poisoned slot is used all the same.
void stop_active_recording(bool only_if_generation, std::uint64_t generation, std::chrono::milliseconds wait);

}  // namespace tovrane
