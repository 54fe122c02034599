// The presentable files of one chat's workspace ("sessions/{chatId}" in the
// product folder), optionally narrowed to some execution folders, newest
// first. The listing only reads the file system.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tovrane {

struct WorkspaceEntry {
    std::string name;
    std::string rel_path;
    std::optional<std::string> extension;
    std::uint64_t size = 0;
    struct timespec modified {};
    bool is_dir = false;
};

struct WorkspaceArtifact {
    std::string id;
    std::string name;
    std::string type;
    std::string path;
    std::uint64_t created_at = 0;
    std::uint64_t modified_at = 0;
    std::uint64_t size = 0;
    std::string kind;
    bool is_temporary = false;
};

base::Result<std::vector<WorkspaceArtifact>> scan_workspace_artifacts(
    const std::string& product_dir, const std::string& chat_id,
    const std::optional<std::vector<std::string>>& execution_ids, bool include_temporary);

// The whole command: the product folder, then the scan.
base::Result<std::vector<WorkspaceArtifact>> list_workspace_artifacts(
    const std::string& chat_id, const std::optional<std::vector<std::string>>& execution_ids, bool include_temporary);

bool is_safe_id_segment(std::string_view id);
bool is_in_executions(std::string_view rel_path, const std::vector<std::string>& execution_ids);
bool is_temporary_path(std::string_view rel_path);
// Milliseconds since 1970; 0 before it, saturated above.
std::uint64_t millis_of(const struct timespec& t);

base::json::OrderedJson to_json(const std::vector<WorkspaceArtifact>& artifacts);

}  // namespace tovrane
