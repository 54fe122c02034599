// src/ipc: the dispatcher, the command table, the application-context
// binding and the tovrane-ipc tool.
//
// The IPC command dispatcher: the one entry through which the pages reach the
// desktop program's own commands, behind the permission check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/acl.h"
#include "config/app_context.h"
#include "webview/app_handle.h"
#include "webview/command_table.h"

namespace tovrane {

using fw::ArgKind;
using fw::ArgumentDef;
using fw::CommandBody;
using fw::CommandCall;
using fw::Runs;
using fw::answered;
using fw::rejected;
using fw::resolved;

// Turns an error text (a panic's, or a failed blocking task's) into the answer.
using FailureAnswer = std::function<fw::InvokeResponse(const std::string&)>;

// An entry of the framework's table, with how the program guards its body.
struct CommandEntry : fw::CommandEntry {
    CommandEntry(std::string_view name_, Runs runs_, bool guarded_, std::vector<ArgumentDef> args_, CommandBody body_,
                 FailureAnswer on_panic_ = {}, FailureAnswer on_failed_task_ = {})
        : fw::CommandEntry{name_, runs_, std::move(args_), std::move(body_)},
          guarded(guarded_),
          on_panic(std::move(on_panic_)),
          on_failed_task(std::move(on_failed_task_)) {}

    bool guarded;                  // the body runs under the panic guard, labelled with the name
    FailureAnswer on_panic;        // empty: rejects with the guard's text
    FailureAnswer on_failed_task;  // empty: rejects with the task's failure text
};

// The 72 commands.
const std::vector<CommandEntry>& command_table();

// Bytes as the pages receive them: an array of numbers, one per byte.
base::json::Json bytes_to_json(std::span<const std::uint8_t> bytes);

// Runs the call when its name is in `table` and returns true: a sync command
// has been answered by then, an async one will be. False leaves `respond`
// unanswered. A panic in an unguarded sync command propagates to the caller
// after the panic hook has seen it.
bool dispatch_with(std::span<const CommandEntry> table, const fw::Invocation& call,
                   std::shared_ptr<fw::AppHandle> app, fw::Responder respond);

bool dispatch_command(const fw::Invocation& call, std::shared_ptr<fw::AppHandle> app, fw::Responder respond);

// The refusal text of the permission check, or nothing when the call passes.
// `server`: whether the local server is trusted with its origin's rights now.
std::optional<std::string> check_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                                            config::ServerTrust server);

// A plugin call that passed the check, with the scope numbers of its matching
// grants; returns false (leaving `respond` alone) when no plugin serves it.
using PluginHandler =
    std::function<bool(const fw::Invocation&, const std::vector<std::uint64_t>& scopes, fw::Responder& respond)>;

// The check, then the dispatcher (own commands) or the plugins; a name that
// passes but nobody serves is answered "Command {} not found".
void handle_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                       config::ServerTrust server, std::shared_ptr<fw::AppHandle> app, fw::Responder respond,
                       const PluginHandler& plugins = {});

}  // namespace tovrane
