// src/recording: meeting recording control and call detection.
//
// Stopping the active recording when its page goes away. Recording control
// is not part of this program yet: the requests are kept so they can be
// seen, and nothing is stopped because nothing can be recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tovrane {

struct StopRecordingRequest {
    bool generation_check = false;
    std::uint64_t generation = 0;
    std::chrono::milliseconds time_limit{0};
    bool operator==(const StopRecordingRequest&) const = default;
};

void stop_active_recording(bool generation_check, std::uint64_t generation, std::chrono::milliseconds time_limit);

// Every request made so far, oldest first.
std::vector<StopRecordingRequest> stop_recording_requests();

}  // namespace tovrane
