// platform/audio: the sound server: its capture devices and the capture
// sessions other programs hold on them.
//
// Questions to the sound server (PulseAudio, or a server that speaks its
// protocol) about its capture devices.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Whether the server knows the source `name` right now ("@DEFAULT_SOURCE@"
// and "@DEFAULT_MONITOR@" resolve as the server resolves them). Nothing
// when the server cannot be asked within `timeout_ms`.
std::optional<bool> sound_source_exists(const std::string& name, int timeout_ms = 1000);

// The sources a recording reads, by the names the server gives them now:
// the monitor of the default sink (what the user hears), and the default
// source when it is a microphone and not a monitor. A server that speaks
// PulseAudio's protocol need not resolve the special names ("@DEFAULT_MONITOR@")
// the way PulseAudio does, so streams open these names instead.
struct DefaultCaptureSources {
    std::optional<std::string> output_monitor;
    std::optional<std::string> microphone;
};
// Nothing when the server cannot be asked within `timeout_ms`.
std::optional<DefaultCaptureSources> default_capture_sources(int timeout_ms = 1000);

}  // namespace platform
