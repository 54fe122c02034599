#include "meeting-media-host/lib/records.h"

namespace media_host {

std::string_view phase_text(Phase phase) {
    switch (phase) {
        case Phase::Starting: return "starting";
        case Phase::Recording: return "recording";
        case Phase::Stopping: return "stopping";
        case Phase::Stopped: return "stopped";
    }
    return "stopped";
}

std::optional<Phase> phase_from_text(std::string_view text) {
    if (text == "starting") return Phase::Starting;
    if (text == "recording") return Phase::Recording;
    if (text == "stopping") return Phase::Stopping;
    if (text == "stopped") return Phase::Stopped;
    return std::nullopt;
}

std::string_view artifact_read_error_text(ArtifactReadError error) {
    switch (error) {
        case ArtifactReadError::Missing: return "missing";
        case ArtifactReadError::Oversized: return "oversized";
        case ArtifactReadError::ParseError: return "parse_error";
        case ArtifactReadError::IoError: return "io_error";
    }
    return "io_error";
}

}  // namespace media_host
