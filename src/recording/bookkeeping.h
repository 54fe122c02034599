// Each native recording's recovery record and acceptance marker in its chat
// folder, the scan that lists the recordings a restart cut off, and the
// identity test every recording command applies to chat and recording ids.
#pragma once

#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tovrane {

inline constexpr std::size_t kMaxProvenanceBytes = 262'144;

bool is_recording_id(std::string_view text);

base::Result<std::string> recovery_record_path(const std::string& chat_folder, std::string_view recording_id);
base::Result<std::string> acceptance_marker_path(const std::string& chat_folder, std::string_view recording_id);

// Creates the file under its final name (never replacing anything), writes
// every byte and flushes it to the disk.
base::Status write_new_file_synced(const std::string& path, std::string_view bytes);

base::Status write_native_provenance(const std::string& chat_folder, std::string_view chat_id,
                                     std::string_view recording_id, const base::json::Json& recovery);

base::Status acknowledge_native_recording(const std::string& chat_folder, std::string_view recording_id);

struct RecoveryScanResult {
    std::vector<base::json::Json> pending;
    std::vector<std::string> accepted_ids;
};

base::Result<RecoveryScanResult> recover_interrupted_recordings(const std::string& sessions_folder,
                                                                std::string_view user_id);

// What the list command got for one pending record: the inspection's
// output, nothing when the recording left no archive, or why the
// inspection failed.
struct InspectionOutput {
    std::string bytes;
};
using InspectionOutcome = base::Result<std::optional<InspectionOutput>>;

void apply_inspection_summary(base::json::Json& record, const InspectionOutcome& outcome);

}  // namespace tovrane
