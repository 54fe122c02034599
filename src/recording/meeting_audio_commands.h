// The seven recording commands of the pages: start a meeting recording,
// poll its live audio, stop it, export it as one WAV file, discard it, and
// after a crash or reload list the recordings that were cut off and
// acknowledge that the page has taken one over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "meeting-media-host/lib/control.h"
#include "webview/app_handle.h"
#include "src/recording/recording_error.h"

namespace tovrane {

// A command's result, or the error start, poll and stop reject with.
using RecordingAnswer = RecordingResult<base::json::OrderedJson>;

RecordingAnswer start_native_meeting_recording(const fw::AppHandlePtr& app, const std::string& chat_id,
                                               const std::string& recording_id, bool system,
                                               const base::json::Json& recovery);
RecordingAnswer poll_native_meeting_recording(std::string_view recording_id);
RecordingAnswer stop_native_meeting_recording(std::string_view recording_id);
base::Result<base::json::OrderedJson> finalize_native_meeting_recording(fw::AppHandle& app, const std::string& chat_id,
                                                                        const std::string& recording_id);
base::Status discard_native_meeting_recording(fw::AppHandle& app, const std::string& chat_id,
                                              const std::string& recording_id);
base::Status acknowledge_native_meeting_recording(const std::string& chat_id, const std::string& recording_id);
base::Result<base::json::OrderedJson> list_native_meeting_recordings(fw::AppHandle& app, const std::string& user_id,
                                                                     const std::optional<std::string>& active_id);

// `NativeLiveAudio` of a snapshot and the packets drained with it; the
// packets are consumed.
base::json::OrderedJson assemble_live_audio(const media_host::MediaSnapshot& snapshot,
                                            std::vector<media_host::Packet> packets);

// "partial" of the export receipt the media program printed.
base::Result<bool> read_export_receipt(std::string_view output);

}  // namespace tovrane
