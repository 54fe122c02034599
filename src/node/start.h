// src/node: supervision of the local Node.js server.
//
// Starting the local server and deciding when it is ready.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "webview/app_handle.h"
#include "src/node/launch.h"

namespace tovrane::node {

// What one start attempt works with.
struct ServerStartContext {
    std::filesystem::path resource_dir;
    std::string home_text;
    std::filesystem::path server_js_path;
    std::filesystem::path standalone_dir;
    std::string db_path_text;
    std::string path_text;
    std::string user_text;
    std::string shell_text;
    std::string claude_tmp_text;
};

// Claims the start and hands over to a start thread; refused (with a line)
// while another start runs.
void start_server(std::shared_ptr<fw::AppHandle> handle);
// For callers that already claimed STARTUP_IN_PROGRESS.
void start_claimed_server(std::shared_ptr<fw::AppHandle> handle);

void run_start_thread(ServerStartContext context);
base::Status start_nextjs_server(const ServerStartContext& context);

// Whether GET /ping on the server port answers 200.
bool probe_ping();

void terminate_failed_startup_child();

}  // namespace tovrane::node
