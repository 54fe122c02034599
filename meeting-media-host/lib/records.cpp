/*
 * Converts between failure records and their texts; stop_failure and kind_text work as a pair that
 * carries a stop reason naming no kind through unchanged.
 */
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

MediaFailure stop_failure(std::string reason, std::string message) {
    const auto named = media_record::failure_kind_from_text(reason);
    if (named) return MediaFailure{*named, std::move(message), std::nullopt, {}};
    return MediaFailure{FailureKind::OtherStop, std::move(message), std::nullopt, std::move(reason)};
}

std::string_view kind_text(const MediaFailure& failure) {
    // The returned view points into the failure's own string here, so it is valid only while that
    // failure lives unchanged.
    if (failure.kind == FailureKind::OtherStop) return failure.other_stop;
    return media_record::failure_kind_text(failure.kind);
}

}  // namespace media_host
