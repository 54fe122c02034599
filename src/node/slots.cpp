/*
 * Keeps the process-wide state that the server supervision shares, together with helpers for
 * paths, stderr captures, durations and exit codes. Each mutex-guarded slot is reached through an
 * accessor that builds it on first use, so no caller depends on the initialisation order of other
 * translation units. The captured text of a displaced child goes from its file into a slot tagged
 * with the child's pid, and a signal then wakes whoever waits for it.
 */
#include "src/node/slots.h"

#include <signal.h>
#include <string.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/files/known_folders.h"
#include "src/core/panic_guard.h"
#include "src/node/timings.h"

namespace tovrane::node {
namespace fs = std::filesystem;

// Slots are never destroyed: the panic hook and late threads may reach them
// while the process exits.
base::PoisonMutex<std::optional<platform::Child>>& NODE_PROCESS() {
    // The language runs this initialiser once even if several threads make the first call
    // together, and a raw pointer has no destructor to run at exit.
    static auto* slot = new base::PoisonMutex<std::optional<platform::Child>>();
    return *slot;
}

std::atomic<std::uint64_t> LAST_DB_INIT_MS{0};
std::atomic<bool> STARTUP_IN_PROGRESS{false};

base::PoisonMutex<std::optional<fs::path>>& RESOURCE_DIR() {
    static auto* slot = new base::PoisonMutex<std::optional<fs::path>>();
    return *slot;
}

base::PoisonMutex<std::optional<ChildText>>& DISPLACED_STARTUP_STDERR() {
    static auto* slot = new base::PoisonMutex<std::optional<ChildText>>();
    return *slot;
}

base::PoisonMutex<std::optional<ChildExitCode>>& NODE_EXIT_CODE() {
    static auto* slot = new base::PoisonMutex<std::optional<ChildExitCode>>();
    return *slot;
}

base::PoisonMutex<std::optional<ChildStderrTail>>& NODE_STDERR_TAIL() {
    static auto* slot = new base::PoisonMutex<std::optional<ChildStderrTail>>();
    return *slot;
}

base::WakeSignal& CHILD_REPORT_STORED() {
    static auto* signal = new base::WakeSignal();
    return *signal;
}

Timings& timings() {
    static auto* values = new Timings();
    return *values;
}

std::string home_dir_text() {
    // The first variable that has a value wins, even an empty one: USERPROFILE="" with
    // HOME="/home/a" gives "", which usable_home then rejects.
    for (const char* name : {"USERPROFILE", "APPDATA", "HOME"}) {
        if (auto value = platform::env_var(name)) return *value;
    }
    return "";
}

bool usable_home(const std::string& home_text) { return !home_text.empty() && home_text[0] == '/'; }

std::string path_text(const fs::path& path) { return base::utf8::decode_lossy(path.native()); }

fs::path plain_path_text(const fs::path& path) { return path; }

base::Status ensure_real_directory(const fs::path& path) {
    if (auto made = platform::create_folders(path.native()); !made) {
        return made.error().retold(fmt::format("failed to create {}: {}", path_text(path), made.error().text()));
    }
    // Looks at the entry itself instead of following a link, so a symbolic link to a folder fails
    // the kind test below.
    const auto own = platform::metadata(path.native(), false);
    if (!own) return own.error().retold(fmt::format("failed to inspect {}: {}", path_text(path), own.error().text()));
    if (own->kind != platform::FileKind::Directory) {
        return base::err(fmt::format("{} is not a real directory", path_text(path)));
    }
    return {};
}

std::string read_stderr_capture(const std::optional<fs::path>& path) {
    if (!path) return "";
    constexpr std::size_t kLimit = 65536;
    const auto bytes = platform::read_file_prefix(path->string(), kLimit);
    if (!bytes) return "";
    // A multi-byte character cut in two by the limit is replaced here instead of losing the whole
    // text.
    const std::string text = base::utf8::decode_lossy(*bytes);
    return std::string(base::utf8::trim(text));
}

void remove_stderr_capture(const std::optional<fs::path>& path) {
    if (!path) return;
    (void)platform::remove_file(path->native());
}

// The text must be read before the file goes. An empty capture leaves the slot as it was and wakes
// nobody, but its file is still removed.
void store_displaced_startup_stderr(const std::optional<fs::path>& path, pid_t pid) {
    std::string text = read_stderr_capture(path);
    if (!text.empty()) {
        auto slot = lock_recovering(DISPLACED_STARTUP_STDERR(), "store displaced startup stderr");
        *slot = ChildText{pid, std::move(text)};
        // Raised after the store, so a woken waiter finds the text.
        CHILD_REPORT_STORED().notify();
    }
    remove_stderr_capture(path);
}

std::string format_duration(std::chrono::nanoseconds d) {
    const double ns = static_cast<double>(d.count());
    // The unit is picked before rounding: 1,520,000,000 ns gives "1.52s", while 999,999,999 ns is
    // still below 1e9 and prints "1000.00ms".
    if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
    return fmt::format("{:.2f}ns", ns);
}

std::int32_t exit_code_of(const platform::ExitStatus& status) { return status.code_or_signal(); }

std::string exit_status_display(const platform::ExitStatus& status) {
    if (status.exited) return fmt::format("exit code: {}", status.code);
    // Returns the name without its prefix ("KILL" for 9), or null for a number it does not know,
    // in which case only the number is printed.
    const char* name = sigabbrev_np(status.signal);
    if (name) return fmt::format("signal: {} (SIG{})", status.signal, name);
    return fmt::format("signal: {}", status.signal);
}

}  // namespace tovrane::node
