// Process-wide slots of the server supervision and the small helpers its
// parts share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/wake_signal.h"
#include "platform/process/process.h"

namespace tovrane::node {

// The running Node.js server child, if any.
base::PoisonMutex<std::optional<platform::Child>>& NODE_PROCESS();

// Duration of the most recent successful database pre-flight, 0 until one
// succeeds.
extern std::atomic<std::uint64_t> LAST_DB_INIT_MS;

// Claimed by a start while it runs; at most one start at a time.
extern std::atomic<bool> STARTUP_IN_PROGRESS;

// The resource folder the production start found.
base::PoisonMutex<std::optional<std::filesystem::path>>& RESOURCE_DIR();

// What a monitor learnt about the child it watched, tagged with that
// child's process id so a start never reports another child's exit.
struct ChildText {
    pid_t pid = 0;
    std::string text;
};
struct ChildExitCode {
    pid_t pid = 0;
    std::int32_t code = 0;
};
struct ChildStderrTail {
    pid_t pid = 0;
    std::optional<std::string> text;  // none when the capture was empty
};

// Captured standard error of a child that left NODE_PROCESS before its exit
// was seen.
base::PoisonMutex<std::optional<ChildText>>& DISPLACED_STARTUP_STDERR();
// Exit code and captured standard error of the child whose exit a monitor
// saw last.
base::PoisonMutex<std::optional<ChildExitCode>>& NODE_EXIT_CODE();
base::PoisonMutex<std::optional<ChildStderrTail>>& NODE_STDERR_TAIL();
// Raised after NODE_STDERR_TAIL or DISPLACED_STARTUP_STDERR was stored: a
// start that saw its child's exit waits on it for the monitor's report.
base::WakeSignal& CHILD_REPORT_STORED();

// USERPROFILE, else APPDATA, else HOME (each when set and valid UTF-8, an
// empty value included), else "".
std::string home_dir_text();
// Whether a home text can anchor home-based locations: relative or empty
// ones would resolve against whatever folder we run in.
bool usable_home(const std::string& home_text);

// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// The path in its plain form; on this system paths carry no
// extended-length prefix, so it is the path itself.
std::filesystem::path plain_path_text(const std::filesystem::path& path);

// Creates the folder with its parents and requires a real folder (not a
// symbolic link); the error text otherwise.
base::Status ensure_real_directory(const std::filesystem::path& path);

// The first 64 KiB of a capture file, lossily decoded and trimmed; "" on
// every failure.
std::string read_stderr_capture(const std::optional<std::filesystem::path>& path);
void remove_stderr_capture(const std::optional<std::filesystem::path>& path);
// Keeps a displaced child's captured text for the start attempt and
// deletes the file.
void store_displaced_startup_stderr(const std::optional<std::filesystem::path>& path, pid_t pid);

// A duration with two decimals in the largest of s, ms, µs, ns that keeps it
// at least 1 ("1.52s", "845.31ms").
std::string format_duration(std::chrono::nanoseconds d);

// The exit code as this subsystem stores and prints it: the process's own
// code, or 128 plus the signal that ended it.
std::int32_t exit_code_of(const platform::ExitStatus& status);
// The system's display form of an exit status: "exit code: 1", or
// "signal: 9 (SIGKILL)".
std::string exit_status_display(const platform::ExitStatus& status);

}  // namespace tovrane::node
