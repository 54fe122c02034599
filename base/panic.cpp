/*
 * Carries a panic from the raising call to the site that catches it. A panic started by panic()
 * meets the hook first and is thrown afterwards; another exception meets it in report_caught,
 * where describe_exception marks it as pending. The installed hook sits in one process-wide slot
 * behind a mutex.
 */
#include "base/panic.h"

#include <pthread.h>

#include <mutex>

#include <fmt/format.h>

#include "base/console.h"

namespace base {
namespace {

void default_report(const PanicInfo& info) {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        // format_to_n writes no terminator; the zeroed array and the size minus one supply it.
        fmt::format_to_n(name, sizeof name - 1, "<unnamed>");
    }
    console::err(fmt::format("thread '{}' panicked at {}:\n{}", name, info.location,
                             info.message ? *info.message : "Box<dyn Any>"));
}

struct HookSlot {
    std::mutex mutex;
    PanicHook hook = default_report;
};

HookSlot& slot() {
    static HookSlot* s = new HookSlot;  // never destroyed: threads may panic at exit
    return *s;
}

}  // namespace

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void run_panic_hook(const PanicInfo& info) {
    PanicHook hook;
    {
        std::lock_guard lock(slot().mutex);
        // Copied so the hook runs unlocked: it may install another hook without deadlocking on
        // this mutex.
        hook = slot().hook;
    }
    if (hook) hook(info);
}

void panic(std::string message, std::source_location where) {
    PanicInfo info{std::move(message), location_text(where)};
    run_panic_hook(info);
    throw Panic(std::move(info.message), std::move(info.location));
}

PanicHook take_and_set_panic_hook(PanicHook hook) {
    std::lock_guard lock(slot().mutex);
    PanicHook previous = std::move(slot().hook);
    slot().hook = std::move(hook);
    return previous;
}

CaughtPanic describe_exception(const std::exception_ptr& error) {
    try {
        // Panic derives from std::exception, so its handler has to come first.
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        return {p.info(), false};
    } catch (const std::exception& e) {
        return {{std::string(e.what()), "<unknown>:0:0"}, true};
    } catch (...) {
        return {{std::nullopt, "<unknown>:0:0"}, true};
    }
}

PanicInfo report_caught(const std::exception_ptr& error) {
    CaughtPanic caught = describe_exception(error);
    if (caught.hook_pending) run_panic_hook(caught.info);
    return caught.info;
}

}  // namespace base
