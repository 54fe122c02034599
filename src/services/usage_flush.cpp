/*
 * Stores and returns the pending usage text, and runs the handshake that gives the pages a last
 * chance to deliver before exit. The flush puts a one-shot sender into a shared slot, emits its
 * event and blocks on the receiver; confirm_usage_flush fires that sender. Because the flush
 * blocks its own thread, the confirmation has to arrive on another one.
 */
#include "src/services/usage_flush.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/console.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "src/core/data_dirs.h"
#include "src/core/panic_guard.h"
#include "src/core/record_file.h"

namespace tovrane {

std::atomic<bool> USAGE_FLUSH_STARTED{false};

// A function-local static is built on first use, and that construction is thread-safe.
base::PoisonMutex<std::optional<base::OneShotSender<UsageFlushSignal>>>& USAGE_FLUSH_SENDER() {
    static base::PoisonMutex<std::optional<base::OneShotSender<UsageFlushSignal>>> slot;
    return slot;
}

namespace {

base::Result<std::filesystem::path> pending_usage_path() {
    auto home = tovrane_home_dir();
    if (!home) return base::err(home.error());
    return *home / PENDING_USAGE_FILE_NAME;
}

}  // namespace

base::Result<std::string> read_pending_usage() {
    auto path = pending_usage_path();
    if (!path) return base::err(path.error());
    // No file yet is a normal state and yields an empty batch, not an error.
    if (!platform::path_exists(path->native())) return std::string(DEFAULT_PENDING_USAGE);
    auto text = platform::read_file(path->string());
    if (!text) return base::err(fmt::format("Failed to read pending usage: {}", text.error().text()));
    if (!base::utf8::is_valid(*text)) {
        return base::err("Failed to read pending usage: stream did not contain valid UTF-8");
    }
    return std::move(*text);
}

base::Status save_pending_usage(const std::string& json) {
    auto path = pending_usage_path();
    if (!path) return base::err(path.error());
    return write_record_file(*path, json,
                             {"Pending usage path has no parent directory", "Failed to create dir: {}",
                              "Failed to write pending usage: {}", "Failed to commit pending usage: {}"});
}

void confirm_usage_flush() {
    auto sender = lock_recovering(USAGE_FLUSH_SENDER(), "confirm_usage_flush");
    // A second confirmation, or one after the wait is over, finds the
    // channel used up and is dropped without a word.
    if (*sender) (void)(*sender)->send(UsageFlushSignal{});
}

void flush_usage_before_exit(fw::AppHandle& app, const UsageFlushTimings& timings) {
    bool expected = false;
    // Exactly one caller wins the exchange. The others return at once, even while the first is
    // still waiting.
    if (!USAGE_FLUSH_STARTED.compare_exchange_strong(expected, true)) return;

    auto [sender, receiver] = base::oneshot<UsageFlushSignal>();
    {
        // The sender must be in place before the event goes out, or a quick confirmation would
        // find the slot empty and be lost. The inner scope releases the lock before the wait;
        // holding it would block confirm_usage_flush until the timeout.
        auto slot = lock_recovering(USAGE_FLUSH_SENDER(), "usage flush sender");
        *slot = std::move(sender);
    }
    // A failed emit is only logged, and the wait below still runs its course.
    if (auto st = app.emit("app-exit-requested", nullptr); !st) {
        base::console::errf("[usage_flush] Failed to emit app-exit-requested: {}", st.error());
    }
    auto got = receiver.recv_for(timings.confirm_wait);
    if (got.ok()) {
        base::console::out("[usage_flush] Frontend confirmed flush");
    } else if (got.closed()) {
        base::console::err("[usage_flush] Confirm channel disconnected; proceeding");
    } else {
        base::console::err("[usage_flush] Timed out waiting for frontend flush; proceeding");
    }
    auto slot = lock_recovering(USAGE_FLUSH_SENDER(), "usage flush sender clear");
    slot->reset();
}

}  // namespace tovrane
