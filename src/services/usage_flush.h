// The pages' pending usage batch, kept in a file across runs, and the
// exit-time flush: before the program ends, the pages are told with
// "app-exit-requested" and get a short while to deliver what they hold.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/oneshot.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane {

inline constexpr const char* PENDING_USAGE_FILE_NAME = "pending_usage_events.json";
inline constexpr const char* DEFAULT_PENDING_USAGE = R"({"events":[],"schemaVersion":1})";

struct UsageFlushTimings {
    std::chrono::milliseconds confirm_wait{2500};
};

// A confirmation carries no data.
struct UsageFlushSignal {};

// Set by the first flush; the flush runs once per process.
extern std::atomic<bool> USAGE_FLUSH_STARTED;
// Holds the confirmation sender while a flush waits, empty otherwise.
base::PoisonMutex<std::optional<base::OneShotSender<UsageFlushSignal>>>& USAGE_FLUSH_SENDER();

// Page commands. The file's text passes through unread in both directions.
base::Result<std::string> read_pending_usage();
base::Status save_pending_usage(const std::string& json);
void confirm_usage_flush();

// Emits "app-exit-requested" and waits for a confirmation, at most
// `confirm_wait`; later calls return at once.
void flush_usage_before_exit(fw::AppHandle& app, const UsageFlushTimings& timings = {});

}  // namespace tovrane
