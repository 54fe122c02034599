// Panics: unexpected failures that unwind the thread that raised them. A
// panic is a C++ exception. The process-wide panic hook runs where the panic
// is raised, before unwinding, so it still sees what the raising thread was
// doing; for foreign exceptions (std::bad_alloc, a library's throw) it runs
// where the exception is first caught by a guard or a thread entry.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace base {

struct PanicInfo {
    // The panic's text; absent when the payload was not text.
    std::optional<std::string> message;
    // "file:line:column"
    std::string location;
};

// The exception that carries a panic raised through `panic`.
class Panic : public std::exception {
public:
    Panic(std::optional<std::string> message, std::string location)
        : info_{std::move(message), std::move(location)} {}
    const char* what() const noexcept override { return info_.message ? info_.message->c_str() : "unknown panic"; }
    const PanicInfo& info() const { return info_; }

private:
    PanicInfo info_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Raises a panic: runs the hook, then throws `Panic`.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Installs `hook` and returns the one it replaces (at start: the default
// report, which writes "thread '<name>' panicked at <location>:" and the
// message to standard error).
PanicHook take_and_set_panic_hook(PanicHook hook);

// Runs the installed hook.
void run_panic_hook(const PanicInfo& info);

// For a catch site: what the exception in flight carries, and whether the
// hook has yet to see it (true for every exception not raised by `panic`).
struct CaughtPanic {
    PanicInfo info;
    bool hook_pending;
};
CaughtPanic describe_exception(const std::exception_ptr& error);

// At a catch site: runs the hook for an exception that bypassed `panic`.
// Returns the panic's description.
PanicInfo report_caught(const std::exception_ptr& error);

// "file:line:column" of a source location.
std::string location_text(const std::source_location& where);

}  // namespace base
