// Facts about our own process: its arguments, its executable, its id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// Called once by main, before anything else.
void set_process_args(int argc, char** argv);
// The command line, the program path first.
const std::vector<std::string>& process_args();

// The running executable's path as it was at start (an update may replace
// the file later).
const std::string& executable_path();
// The executable's folder.
std::string executable_dir();
// A helper program installed beside ours: its path when a regular file we
// may run lies there under `name`; none otherwise.
std::optional<std::string> program_beside(std::string_view name);

// The working folder; the error is the OS error text.
base::Result<std::string> current_dir();

pid_t current_pid();
// The user whose rights we run with (the effective user).
uid_t current_uid();

// Whether a process with id `pid` exists (of any user).
bool process_exists(pid_t pid);

// Ignores SIGPIPE (a closed pipe becomes a write error instead of ending the
// process) and records the executable path while it is still the one we run.
void prepare_process();

// Ignores SIGPIPE alone: a library that writes to child pipes calls it so
// that a dead child is a write error, whatever its host program did.
void ignore_sigpipe();

// Ends the process at once with `code`. Console lines are written unbuffered
// and log records flushed as they are made, so nothing is lost; threads that
// still run simply end with the process.
[[noreturn]] void exit_process(int code);

}  // namespace platform
