/*
 * Points missing standard streams at logs/startup.log under the data folder and remembers the
 * outcome, so that a child process started later can append to the same file. The redirect has to
 * run before `open_startup_log_append`; until then children inherit the parent's streams. Failures
 * to create the folder or rotate the log do not stop the start.
 */
#include "src/core/startup_log.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/process/std_streams.h"

namespace tovrane {
namespace fs = std::filesystem;

namespace {

// Set once: the log path when a stream was redirected to it, else nothing.
struct RedirectSlot {
    std::once_flag once;
    std::optional<fs::path> path;
    std::atomic<bool> set{false};
};

RedirectSlot& STARTUP_LOG_REDIRECT() {
    static RedirectSlot slot;
    return slot;
}

void rotate_if_large(const fs::path& log) {
    const auto size = platform::file_size(log.native());
    // An unreadable size means no rotation. A log of exactly 5,242,880 bytes stays; one byte more
    // moves it to "startup.log.1", replacing the older one.
    if (!size || *size <= STARTUP_LOG_ROTATE_BYTES) return;
    fs::path rotated = log;
    rotated += ".1";
    (void)platform::remove_file(rotated.native());
    // A log held elsewhere stays and is appended to.
    (void)platform::rename_replace(log.native(), rotated.native());
}

}  // namespace

fs::path redirect_std_streams_to_startup_log(const fs::path& data_dir) {
    const fs::path log = data_dir / "logs" / "startup.log";
    (void)platform::create_folders(log.parent_path().native());
    // Rotation comes before the redirect, because a stream already open on the log could go on
    // writing to the renamed file.
    rotate_if_large(log);

    bool redirected = false;
    if (platform::std_stream_missing(platform::StdStream::Out) ||
        platform::std_stream_missing(platform::StdStream::Err)) {
        if (platform::create_folders(log.parent_path().native())) {
            redirected = platform::redirect_missing_std_streams(log.string());
        }
    }

    auto& slot = STARTUP_LOG_REDIRECT();
    std::call_once(slot.once, [&] {
        if (redirected) slot.path = log;
        // Stored after the path, so a thread that sees `set` as true also sees the finished path.
        slot.set = true;
    });
    return log;
}

platform::Stdio open_startup_log_append() {
    auto& slot = STARTUP_LOG_REDIRECT();
    if (!slot.set || !slot.path) return platform::Stdio::inherit();
    auto fd = platform::open_append(slot.path->string());
    // A log that cannot be opened costs the child its log output, not its start.
    if (!fd) return platform::Stdio::inherit();
    return platform::Stdio::file(std::move(*fd));
}

}  // namespace tovrane
