/*
 * Takes a call from a page through the permission check, finds its entry by exact name and gets
 * one answer back to the responder. handle_invocation checks first, then goes to the plugins or,
 * through dispatch_command, to dispatch_with, which hands run_body to the framework. Below that,
 * guarded_body and answer_of turn a body's callback into a returned response. A panic becomes a
 * rejection when the command is guarded or blocking; otherwise it leaves run_body.
 */
#include "src/ipc/dispatcher.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"
#include "config/acl.h"
#include "platform/process/runtime.h"
#include "src/core/panic_guard.h"

namespace tovrane {
namespace {

using base::json::Json;

fw::InvokeResponse failed(const FailureAnswer& answer_with, const std::string& text) {
    return answer_with ? answer_with(text) : rejected(text);
}

// The answer of a body that answers at once, as the program's bodies do.
fw::InvokeResponse answer_of(const CommandEntry& entry, const CommandCall& call) {
    // The body has to answer before it returns, because the callback writes into this stack frame.
    std::optional<fw::InvokeResponse> out;
    entry.body(call, [&out](fw::InvokeResponse r) { out = std::move(r); });
    if (!out) base::panic(fmt::format("command {} did not answer", entry.name));
    return std::move(*out);
}

// The body of a call whose arguments have been read, under the label when the
// command is guarded.
fw::InvokeResponse guarded_body(const CommandEntry& entry, const CommandCall& call) {
    if (!entry.guarded) return answer_of(entry, call);
    const auto work = [&] { return answer_of(entry, call); };
    // Both routes yield a response or an error text, so the panic answer below serves async and
    // other commands alike.
    auto out = entry.runs == Runs::Async ? guard_future(std::string(entry.name), work).run()
                                         : run_guarded(entry.name, work);
    if (out) return std::move(*out);
    return failed(entry.on_panic, out.error());
}

// A blocking body runs on the pool; when an unguarded one panics, the hook
// has judged it and the call still gets its answer.
fw::InvokeResponse run_body(const CommandEntry& entry, const CommandCall& call) {
    if (entry.runs != Runs::Blocking) return guarded_body(entry, call);
    try {
        return guarded_body(entry, call);
    } catch (...) {
        // Must stay inside the catch block: std::current_exception() is null once the handler has
        // ended.
        const auto info = base::report_caught(std::current_exception());
        return failed(entry.on_failed_task, fmt::format("{} join error: task panicked: {}", entry.name,
                                                        info.message.value_or("unknown panic")));
    }
}

}  // namespace

Json bytes_to_json(std::span<const std::uint8_t> bytes) {
    // Starting from an array makes empty input come out as [] and not null; the bytes 0 and 255
    // give [0,255].
    Json out = Json::array();
    for (const auto b : bytes) out.push_back(b);
    return out;
}

bool dispatch_with(std::span<const CommandEntry> table, const fw::Invocation& call,
                   std::shared_ptr<fw::AppHandle> app, fw::Responder respond) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const CommandEntry& e) { return e.name == call.command; });
    if (it == table.end()) return false;
    fw::Invocation with_app = call;
    with_app.app = std::move(app);
    // The entry is copied into the callback, which may run after `table` is gone. The callback's
    // own first parameter is the framework's base type and lacks the guard fields, so it is
    // ignored.
    fw::run_command(*it, with_app, std::move(respond), fw::NullArgument::Given,
                    [entry = *it](const fw::CommandEntry&, const CommandCall& c, fw::Responder r) {
                        r(run_body(entry, c));
                    });
    return true;
}

bool dispatch_command(const fw::Invocation& call, std::shared_ptr<fw::AppHandle> app, fw::Responder respond) {
    return dispatch_with(command_table(), call, std::move(app), std::move(respond));
}

std::optional<std::string> check_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                                            config::ServerTrust server) {
    auto access = config::authorize(context.acl, call.command, call.window, call.origin, server);
    if (access) return std::nullopt;
    return access.error();
}

void handle_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                       config::ServerTrust server, std::shared_ptr<fw::AppHandle> app, fw::Responder respond,
                       const PluginHandler& plugins) {
    // Comes before any lookup, so a refused call gets the refusal text whether or not the command
    // exists.
    auto access = config::authorize(context.acl, call.command, call.window, call.origin, server);
    if (!access) return respond(rejected(access.error()));
    if (call.command.starts_with("plugin:")) {
        if (plugins && plugins(call, *access, respond)) return;
    } else if (dispatch_command(call, std::move(app), respond)) {
        return;
    }
    // Still callable here, since dispatch_command was given a copy. A "plugin:" name that nobody
    // serves also lands here, without being looked up in the program's own table.
    respond(rejected(fmt::format("Command {} not found", call.command)));
}

}  // namespace tovrane
