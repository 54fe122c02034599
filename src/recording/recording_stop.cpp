/*
 * Keeps stop requests in one process-wide list behind a mutex.
 */
#include "src/recording/recording_stop.h"

#include "base/poison_mutex.h"
#include "src/core/panic_guard.h"

namespace tovrane {
namespace {

// Allocated once and never freed, so the list stays usable while other statics are destroyed at
// exit.
base::PoisonMutex<std::vector<StopRecordingRequest>>& requests() {
    static auto* slot = new base::PoisonMutex<std::vector<StopRecordingRequest>>();
    return *slot;
}

}  // namespace

void stop_active_recording(bool generation_check, std::uint64_t generation, std::chrono::milliseconds time_limit) {
    lock_recovering(requests(), "stop recording requests")->push_back({generation_check, generation, time_limit});
}

std::vector<StopRecordingRequest> stop_recording_requests() {
    // The copy is made while the temporary guard still holds the lock.
    return *lock_recovering(requests(), "stop recording requests");
}

}  // namespace tovrane
