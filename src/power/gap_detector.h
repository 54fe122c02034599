// The wake-from-sleep gap detector: a thread that compares two wall-clock
// readings taken across a fixed pause; when far more time passed than the
// pause, the computer slept, and the local server is told with a
// "did-wake" power event over loopback HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"

namespace tovrane::power {

struct GapDetectorSettings {
    std::chrono::milliseconds pause{30000};
    // A gap longer than this (strictly) is a wake.
    std::chrono::nanoseconds wake_gap{std::chrono::seconds(90)};
    std::chrono::milliseconds report_timeout{2000};
    std::string report_path = "/api/native/power/internal";
    // Whether the listener on the server port is our own server now; a wake
    // is reported only then. Unset: nobody is confirmed, nothing is sent.
    std::function<bool()> server_is_ours;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Relative, so a wall clock moved meanwhile does not shorten or
    // lengthen the pause.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// Milliseconds since 1970 (truncated; 0 before 1970).
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// The body of one wake report.
struct PowerEvent {
    std::string event;
    std::uint64_t timestamp_ms = 0;
    // This detector always knows when the sleep began; the server also
    // takes reports without it.
    std::optional<std::uint64_t> sleep_start_ms;
};

// {"event","timestampMs","sleepStartMs"}, in that order.
base::json::OrderedJson to_json(const PowerEvent& event);

// The "did-wake" event of a wake seen at `after`.
PowerEvent power_event(std::chrono::system_clock::time_point after, std::chrono::system_clock::time_point sleep_start);

// One cycle of the detector: read, pause, read, and report a wake.
void run_gap_cycle(std::uint16_t server_port, const GapDetectorSettings& settings);

// Starts the detector thread (detached) and says so. A thread that cannot
// be started is logged and the program goes on without the detector.
void start_power_monitor(std::uint16_t server_port, GapDetectorSettings settings = {});

}  // namespace tovrane::power
