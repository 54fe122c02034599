// The first server start of the process: remembers the resource folder,
// clears what an earlier run left behind, then starts the server.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane::node {

// The error is the panic guard's text when the body panicked.
base::Status start_production_sidecar(std::string_view label, std::shared_ptr<fw::AppHandle> handle);

// Deletes other processes' capture logs older than 7 days from `logs_dir`;
// the number deleted.
std::size_t prune_stale_stderr_logs(const std::filesystem::path& logs_dir);

}  // namespace tovrane::node
