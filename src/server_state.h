// What the start-up display shares with the server supervision: the ready
// flag, the start-up error, the application handle slot, the status texts of
// the loading page, and the server start thread's body. The supervision
// proper replaces the start body; until then it waits for an already running
// server to answer its readiness probe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/poison_mutex.h"
#include "base/result.h"
#include "platform/fw/app_handle.h"

namespace tovrane {

inline constexpr int SERVER_PORT = 3416;

// Set once the server answers its readiness probe.
extern std::atomic<bool> SERVER_READY;

// The start-up error, if one was recorded.
base::PoisonMutex<std::optional<std::string>>& STARTUP_ERROR();

// The application handle, stored by the set-up hook.
base::PoisonMutex<fw::AppHandlePtr>& APP_HANDLE();
fw::AppHandlePtr read_app_handle();

// Records the stage "startup" as failed and keeps `text` as the start-up
// error.
void set_startup_error(const std::string& text);
std::optional<std::string> get_startup_error();

// Backslashes doubled, then quotes, carriage returns and line feeds escaped,
// so the text can stand inside a single-quoted script string.
std::string escape_js_single_quoted(std::string_view text);

struct LoadingStatusTimings {
    std::chrono::milliseconds slice{500};
    std::array<std::chrono::milliseconds, 3> at{std::chrono::seconds(4), std::chrono::seconds(15),
                                                std::chrono::seconds(60)};
};

// Rotates the loading page's status text until the server is ready or a
// start-up error exists. Runs under the panic guard with `label`.
base::Status run_loading_status(std::string_view label, const fw::AppHandlePtr& app,
                                const LoadingStatusTimings& timings = {});

struct ReadinessTimings {
    std::chrono::milliseconds interval{100};
    std::chrono::milliseconds request_timeout{1000};
    std::chrono::milliseconds limit = std::chrono::seconds(300);
};

// The server start thread's body, under the panic guard with `label`: waits
// until GET /ping on the server port answers 200, then sets SERVER_READY.
base::Status start_production_sidecar(std::string_view label, const fw::AppHandlePtr& app,
                                      const ReadinessTimings& timings = {});

}  // namespace tovrane
