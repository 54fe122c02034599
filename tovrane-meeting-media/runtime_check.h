// "--check-runtime": proves, without opening any audio device, that
// GStreamer starts, that every element the graphs need is there with its
// plugin file, and that the recording graph archives exactly what it is fed.
#pragma once

#include <string>
#include <vector>

#include "tovrane-meeting-media/error.h"

namespace media {

// The element factories the program's graphs use, in the order checked.
inline constexpr const char* REQUIRED_MEDIA_FACTORIES[] = {
    "appsrc",       "appsink", "tee",          "queue",     "identity", "capsfilter", "audioconvert",
    "audiorate",    "audioresample", "wavenc", "splitmuxsink", "webrtcdsp", "level",  "pulsesrc",
};

struct FactoryReport {
    std::string factory, plugin, license, version, filename;
};

struct RuntimeCheckReport {
    std::vector<FactoryReport> factories;
};

Result<RuntimeCheckReport> run_runtime_check();
// The report as one compact JSON line (without its line feed).
std::string runtime_check_line(const RuntimeCheckReport& report);

}  // namespace media
