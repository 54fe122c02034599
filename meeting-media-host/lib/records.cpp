#include "meeting-media-host/lib/records.h"

namespace media_host {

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
