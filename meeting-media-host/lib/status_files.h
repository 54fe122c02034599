// "terminal.json" and "tracks.json", read once after the media process
// ended, under fixed size and type rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "meeting-media-host/lib/records.h"

namespace media_host {

inline constexpr std::size_t kMaxStatusFileBytes = 16384;

base::Result<WorkerTerminal> parse_worker_terminal(std::string_view bytes);
base::Result<TrackMetadata> parse_track_metadata(std::string_view bytes);

// The bytes of `{dir}/{name}` when it is a regular file of at most 16384
// bytes, else why not.
base::Result<std::string, ArtifactReadError> read_status_file_bytes(const std::string& dir, const std::string& name);

template <class Record>
base::Result<Record, ArtifactReadError> read_status_file(const std::string& dir, const std::string& name,
                                                         base::Result<Record> (*reader)(std::string_view)) {
    auto bytes = read_status_file_bytes(dir, name);
    if (!bytes) return bytes.error();
    auto record = reader(*bytes);
    if (!record) return ArtifactReadError::ParseError;
    return std::move(*record);
}

// Both files, "terminal.json" first.
StatusFiles read_status_files(const std::string& recording_dir);

}  // namespace media_host
