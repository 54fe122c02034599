// Launching one Node.js server child for one runtime candidate: its
// environment, its start-up payload on standard input, its standard-error
// capture, its kill-on-close job, its monitor and the attempt's database
// pre-flight.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process/process.h"
#include "src/node/preflight.h"

namespace tovrane::node {

// The base values the server start prepares before its start thread runs.
struct LaunchBase {
    std::string home_text;
    std::string path_text;  // search path, stage 1
    std::string user_text;
    std::string shell_text;
    std::string db_path_text;
    std::string claude_tmp_text;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// CLOUD_API_URL when set and not blank, else the region's address.
std::string cloud_api_url();

// The variables set for the server, in order; the last is
// TOVRANE_STARTUP_ID.
EnvList build_server_environment(const LaunchBase& base);

// Stage 1 of the search path: the package's runtime folder, the product's
// runtime folder, the home-based and machine-wide installation folders, then
// the inherited search path.
std::string compose_search_path(const std::optional<std::filesystem::path>& bundled_node,
                                const std::string& home_text, const std::string& inherited);
// Stage 2: the candidate's folder in front unless it already leads.
std::string search_path_for_candidate(const std::string& node_path, const std::string& stage1);

// "{logs}/node_stderr_{pid}_{seq}.log", opened new; none (with a warning)
// when it cannot be made. Advances the sequence in every case.
struct StderrCapture {
    std::optional<std::filesystem::path> path;
    platform::Stdio stdio = platform::Stdio::null();
};
StderrCapture prepare_stderr_capture();

// The job that ends the server with us; created on first use. Null (with
// a warning printed) when it cannot be made.
platform::Job* node_job();

base::Status spawn_node_candidate(const std::string& node_path, const std::filesystem::path& server_js_path,
                                  const std::filesystem::path& standalone_dir, const LaunchBase& base,
                                  const PreflightHandles& preflight);

}  // namespace tovrane::node
